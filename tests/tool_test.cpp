// The operator tool as a process, against real deployments in temporary
// directories and the challenge binary itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "challenge.h"
#include "process.h"

namespace {

const std::filesystem::path kSample = SAMPLE_DIR;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string sample_passage() {
    std::string passage = read_file(kSample / "passage.txt");
    if (!passage.empty() && passage.back() == '\n') passage.pop_back();
    return passage;
}

// A deployment like the sample, in a directory of its own.
struct Deployment {
    TempDir dir;
    Deployment() {
        for (const char* name : {"corpus.txt", "flag", "passage.txt"}) {
            dir.write(name, read_file(kSample / name));
        }
    }
};

Outcome fano(const std::vector<std::string>& args, const std::filesystem::path& dir,
             std::string_view input = {}) {
    std::vector<std::string> argv = {FANO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir, input);
}

TEST(Tool, EncodedPassageOpensTheChallenge) {
    const Deployment deployment;
    const Outcome message = fano({"encode"}, deployment.dir.path(), sample_passage());
    ASSERT_EQ(message.status, 0) << message.err;

    Process challenge({CHALLENGE_BINARY}, deployment.dir.path());
    challenge.read_until(challenge::kPrompt);
    challenge.send(message.out);
    challenge.close_input();
    challenge.finish();
    EXPECT_EQ(challenge.out(),
              std::string(challenge::kPrompt) + read_file(kSample / "flag") + "\n");
}

TEST(Tool, EncodeReadsThePassageFileAsTheBuildDoes) {
    const Deployment deployment;
    deployment.dir.write("crlf.txt", sample_passage() + "\r\n");
    const Outcome from_input = fano({"encode"}, deployment.dir.path(), sample_passage());
    const Outcome from_file = fano({"encode", "--passage", "crlf.txt"}, deployment.dir.path());
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, from_input.out);
}

TEST(Tool, DecodeInvertsEncode) {
    const Deployment deployment;
    const std::string plain = "Any text, with\nline ends and \x01 control bytes.";
    const Outcome message = fano({"encode"}, deployment.dir.path(), plain);
    const Outcome decoded = fano({"decode"}, deployment.dir.path(), message.out);
    EXPECT_EQ(decoded.out, plain);
    EXPECT_EQ(decoded.status, 0);
}

TEST(Tool, CheckReportsTheSampleSolvable) {
    const Deployment deployment;
    const Outcome outcome = fano({"check"}, deployment.dir.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string size_line =
        "message: 317 of " + std::to_string(challenge::kMessageLimit) + " bytes";
    EXPECT_NE(outcome.out.find(size_line), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("no line end after it"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

struct Rejection {
    const char* name;
    std::string corpus;   // written as corpus.txt unless empty
    std::string passage;  // written as passage.txt
    std::vector<std::string> args;
    std::string reason;
};
void PrintTo(const Rejection& row, std::ostream* os) { *os << row.name; }

const Rejection kRejections[] = {
    // Letters are rare next to 20000 copies of two other bytes: long codes.
    {"message_over_500_bytes",
     std::string(10000, '\0') + std::string(10000, '\xFF'),
     "",
     {"check"},
     "more than the " + std::to_string(challenge::kMessageLimit) + " the challenge reads"},
    {"non_printable_passage", "text", "tab\there\n", {"check"}, "holds the byte 0x09 at offset 3"},
    {"empty_passage", "text", "\n", {"check"}, "is empty"},
    {"missing_passage",
     "text",
     "",
     {"check", "--passage", "absent.txt"},
     "cannot open passage absent.txt: No such file or directory"},
    {"missing_corpus",
     "",
     "x",
     {"check", "--corpus", "absent.txt"},
     "cannot open corpus absent.txt: No such file or directory"},
    {"missing_corpus_for_encode",
     "",
     "x",
     {"encode", "--corpus", "absent.txt"},
     "cannot open corpus absent.txt"},
    {"corpus_is_a_directory", "", "x", {"table", "--corpus", "."}, "cannot read corpus ."},
    {"unknown_format", "text", "x", {"table", "--format", "xml"}, "xml"},
    {"no_subcommand", "text", "x", {}, "A subcommand is required"},
    {"malformed_pow_challenge",
     "text",
     "x",
     {"pow", "solve", "fano-pow.5.xyz"},
     "not a proof-of-work challenge: fano-pow.5.xyz"},
};

class ToolRejects : public testing::TestWithParam<Rejection> {};

TEST_P(ToolRejects, WithAOneLineReason) {
    const Rejection& c = GetParam();
    const Deployment deployment;
    if (!c.corpus.empty()) deployment.dir.write("corpus.txt", c.corpus);
    if (c.passage.empty()) {
        deployment.dir.write("passage.txt", read_file(kSample / "passage.txt"));
    } else {
        deployment.dir.write("passage.txt", c.passage);
    }
    const Outcome outcome = fano(c.args, deployment.dir.path());
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolRejects, testing::ValuesIn(kRejections),
                         [](const auto& row) { return std::string(row.param.name); });

// A passage too long for the limit: `check` says by how much, which
// characters cost most, and the longest prefix that fits.
struct OverLimit {
    const char* name;
    std::string corpus;
    std::string passage;
    std::size_t message_size;
    std::vector<std::string> dearest;  // the cost lines, spaces squeezed
    std::size_t prefix;                // characters of the passage that fit
};
void PrintTo(const OverLimit& row, std::ostream* os) { *os << row.name; }

std::string runs(std::initializer_list<std::pair<char, std::size_t>> parts) {
    std::string text;
    for (const auto& [c, count] : parts) text.append(count, c);
    return text;
}

const OverLimit kOverLimits[] = {
    // An empty corpus gives every byte an 8-bit code: the message is the
    // passage, and the costs follow the counts. 'f' is sixth and not named.
    {"plain_code_names_five",
     "",
     runs({{'a', 300}, {'b', 200}, {'c', 100}, {'d', 10}, {'e', 5}, {'f', 1}}),
     616,
     {"'a' 300 x 8 bits = 2400 bits", "'b' 200 x 8 bits = 1600 bits", "'c' 100 x 8 bits = 800 bits",
      "'d' 10 x 8 bits = 80 bits", "'e' 5 x 8 bits = 40 bits"},
     500},
    // A corpus of 'a's gives 'a' a 2-bit code and 'b' and 'c' 9 bits, 'd' 8:
    // 200 'b's cost more than 500 'a's.
    {"cost_is_count_times_length",
     std::string(1000, 'a'),
     runs({{'a', 500}, {'b', 200}, {'d', 210}, {'c', 10}}),
     811,
     {"'b' 200 x 9 bits = 1800 bits", "'d' 210 x 8 bits = 1680 bits",
      "'a' 500 x 2 bits = 1000 bits", "'c' 10 x 9 bits = 90 bits"},
     762},
    // Equal costs go by count, then by byte; a space is named in quotes too.
    {"ties_by_byte_and_the_space_quoted",
     "",
     [] {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "b a";
         return text;
     }(),
     600,
     {"' ' 200 x 8 bits = 1600 bits", "'a' 200 x 8 bits = 1600 bits",
      "'b' 200 x 8 bits = 1600 bits"},
     500},
};

// The lines of `text` that start with two spaces, with runs of spaces
// squeezed to one and the leading ones dropped.
std::vector<std::string> cost_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  ", 0) != 0) continue;
        std::string squeezed;
        for (const char c : line) {
            if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
        }
        lines.push_back(squeezed);
    }
    return lines;
}

class ToolCheckOverLimit : public testing::TestWithParam<OverLimit> {};

TEST_P(ToolCheckOverLimit, SaysWhatToCut) {
    const OverLimit& c = GetParam();
    const Deployment deployment;
    deployment.dir.write("corpus.txt", c.corpus);
    deployment.dir.write("passage.txt", c.passage + "\n");
    const Outcome outcome = fano({"check"}, deployment.dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    const std::string over = std::to_string(c.message_size) + " bytes, " +
                             std::to_string(c.message_size - challenge::kMessageLimit) +
                             " more than the " + std::to_string(challenge::kMessageLimit);
    EXPECT_NE(outcome.err.find(over), std::string::npos) << outcome.err;
    EXPECT_EQ(cost_lines(outcome.err), c.dearest) << outcome.err;

    const std::string prefix = c.passage.substr(0, c.prefix);
    const std::string fits = "fits is " + std::to_string(c.prefix) + " of " +
                             std::to_string(c.passage.size()) + " characters";
    EXPECT_NE(outcome.err.find(fits), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("\n\"" + prefix + "\"\n"), std::string::npos) << outcome.err;
    // The encoder agrees: the prefix fits and one more character does not.
    const auto size = [&](const std::string& plain) {
        return fano({"encode"}, deployment.dir.path(), plain).out.size();
    };
    EXPECT_EQ(size(c.passage), c.message_size);
    EXPECT_LE(size(prefix), challenge::kMessageLimit);
    EXPECT_GT(size(c.passage.substr(0, c.prefix + 1)), challenge::kMessageLimit);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCheckOverLimit, testing::ValuesIn(kOverLimits),
                         [](const auto& row) { return std::string(row.param.name); });

// A message players could write without the corpus passes `check` with a
// warning on standard error; the report is the same.
struct Guessable {
    const char* name;
    std::string corpus;
    std::string warning;  // empty: none
};
void PrintTo(const Guessable& row, std::ostream* os) { *os << row.name; }

std::string every_byte_once() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
}

const Guessable kGuessables[] = {
    {"empty_corpus", "", "fano: warning: the corpus is empty"},
    {"every_byte_as_common", every_byte_once(), "fano: warning: the message is the passage's own"},
    {"sample_corpus", read_file(kSample / "corpus.txt"), ""},
    {"one_common_letter", std::string(1000, 'e'), ""},
};

class ToolCheckGuessable : public testing::TestWithParam<Guessable> {};

TEST_P(ToolCheckGuessable, WarnsAndStillPasses) {
    const Guessable& c = GetParam();
    const Deployment deployment;
    deployment.dir.write("corpus.txt", c.corpus);
    deployment.dir.write("passage.txt", "Hello there\n");
    const Outcome outcome = fano({"check"}, deployment.dir.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("round trip: the message decodes"), std::string::npos);
    if (c.warning.empty()) {
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_EQ(outcome.err.rfind(c.warning, 0), 0u) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCheckGuessable, testing::ValuesIn(kGuessables),
                         [](const auto& row) { return std::string(row.param.name); });

// `encode` writes the whole message whatever its size, and warns when the
// challenge would read only part of it.
struct EncodeSize {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string passage;  // written as passage.txt when not empty
    std::string warning;  // empty: none
};
void PrintTo(const EncodeSize& row, std::ostream* os) { *os << row.name; }

const EncodeSize kEncodeSizes[] = {
    {"exactly_at_the_limit", {"encode"}, std::string(500, 'x'), "", ""},
    {"one_byte_over",
     {"encode"},
     std::string(501, 'x'),
     "",
     "fano: warning: the message is 501 bytes; the challenge reads only the first 500\n"},
    {"passage_file_over",
     {"encode", "--passage", "passage.txt"},
     "",
     std::string(700, 'x') + "\n",
     "fano: warning: the message is 700 bytes; the challenge reads only the first 500\n"},
};

class ToolEncodeWarns : public testing::TestWithParam<EncodeSize> {};

TEST_P(ToolEncodeWarns, WhenTheChallengeReadsOnlyPart) {
    const EncodeSize& c = GetParam();
    const Deployment deployment;
    deployment.dir.write("corpus.txt", "");  // the plain 8-bit code: message = plaintext
    if (!c.passage.empty()) deployment.dir.write("passage.txt", c.passage);
    const Outcome outcome = fano(c.args, deployment.dir.path(), c.input);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.input.empty() ? c.passage.substr(0, c.passage.size() - 1) : c.input);
    EXPECT_EQ(outcome.err, c.warning);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolEncodeWarns, testing::ValuesIn(kEncodeSizes),
                         [](const auto& row) { return std::string(row.param.name); });

// The passage files the build's own tests read, through `fano`: the same
// rule, the same verdicts.
TEST(Tool, ReadsPassageFilesByTheBuildsRule) {
    const std::filesystem::path passages = PASSAGES_DIR;
    const struct {
        const char* file;
        std::string reason;  // empty: a sound passage
    } cases[] = {
        {"absent.txt", "cannot open passage"},
        {"", "cannot read passage"},  // the folder itself
        {"empty.txt", "is empty"},
        {"line-end-only.txt", "is empty"},
        {"tab.txt", "holds the byte 0x09"},
        {"delete.txt", "holds the byte 0x7F"},
        {"utf8.txt", "holds the byte 0xC3"},
        {"two-line-ends.txt", "holds the byte 0x0A"},
        {"crlf.txt", ""},
    };
    const Deployment deployment;
    for (const auto& c : cases) {
        const std::string file = (passages / c.file).string();
        const Outcome outcome = fano({"encode", "--passage", file}, deployment.dir.path());
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.status, 0) << file << ": " << outcome.err;
            EXPECT_EQ(outcome.out, fano({"encode"}, deployment.dir.path(), "Hi \"there\" \\n").out);
        } else {
            EXPECT_NE(outcome.status, 0) << file;
            EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << file << ": " << outcome.err;
        }
    }
}

// What the challenge writes, as scripts take it from `fano reply`; the old
// option name, which did not say the flag goes to a right message only, is
// gone.
struct ReplyCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of standard error
};
void PrintTo(const ReplyCase& row, std::ostream* os) { *os << row.name; }

const ReplyCase kReplies[] = {
    {"prompt_alone", {"reply"}, 0, std::string(challenge::kPrompt), ""},
    {"solved_adds_the_flag_and_a_line_end",
     {"reply", "--solved-with", "flag"},
     0,
     std::string(challenge::kPrompt) + read_file(kSample / "flag") + "\n",
     ""},
    {"missing_flag_file",
     {"reply", "--solved-with", "absent"},
     1,
     "",
     "cannot open flag absent: No such file or directory"},
    {"old_flag_option_refused", {"reply", "--flag", "flag"}, 109, "", "not expected"},
};

class ToolReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ToolReply, PrintsWhatTheChallengeWrites) {
    const ReplyCase& c = GetParam();
    const Deployment deployment;
    const Outcome outcome = fano(c.args, deployment.dir.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolReply, testing::ValuesIn(kReplies),
                         [](const auto& row) { return std::string(row.param.name); });

// The flag players submit, by the rule the supervisor reads it with: the
// scripts around the service take it from `fano flag` rather than repeat it.
struct FlagCase {
    const char* name;
    std::string file;  // the flag file's bytes
    int status;
    std::string out;
    std::string err;  // a part of standard error
};
void PrintTo(const FlagCase& row, std::ostream* os) { *os << row.name; }

const FlagCase kFlags[] = {
    {"one_trailing_line_feed_dropped", "flag{x}\n", 0, "flag{x}", ""},
    {"no_line_end_kept_as_is", "flag{x}", 0, "flag{x}", ""},
    {"inner_spaces_kept", " flag{a b} \n", 0, " flag{a b} ", ""},
    {"empty", "", 1, "", "the flag in flag is empty"},
    {"line_feed_only", "\n", 1, "", "the flag in flag is empty"},
    {"blank", " \t \n", 1, "", "is only whitespace"},
    {"two_line_feeds", "flag{x}\n\n", 1, "", "more than one line (a line feed at offset 7)"},
    {"two_lines", "flag{x}\nflag{y}\n", 1, "", "more than one line"},
    {"crlf", "flag{x}\r\n", 1, "", "holds a carriage return at offset 7"},
    {"carriage_return_inside", "fl\rag", 1, "", "holds a carriage return at offset 2"},
};

class ToolFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(ToolFlag, PrintsTheSubmittedFlagOrRefusesIt) {
    const FlagCase& c = GetParam();
    const Deployment deployment;
    deployment.dir.write("flag", c.file);
    const Outcome outcome = fano({"flag", "flag"}, deployment.dir.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFlag, testing::ValuesIn(kFlags),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Tool, FlagOfAMissingFileNamesIt) {
    const Deployment deployment;
    const Outcome outcome = fano({"flag", "absent"}, deployment.dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot open flag absent: No such file or directory"),
              std::string::npos)
        << outcome.err;
}

// Each subcommand's help lists --corpus exactly when the subcommand reads a
// corpus: those that do fail on a missing one, the others refuse the option.
struct HelpCase {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> operands;  // what a run needs besides options
    bool takes_corpus;
    std::string option;  // an option of its own the help names
};
void PrintTo(const HelpCase& row, std::ostream* os) { *os << row.name; }

const std::string kChallenge = "fano-pow.5.0123456789abcdef0123456789abcdef";

const HelpCase kHelps[] = {
    {"encode", {"encode"}, {}, true, "--passage FILE"},
    {"decode", {"decode"}, {}, true, "--corpus FILE"},
    {"table", {"table"}, {}, true, "--format"},
    {"check", {"check"}, {}, true, "--passage FILE"},
    {"reply", {"reply"}, {}, false, "--solved-with FLAG_FILE"},
    {"flag", {"flag"}, {"flag"}, false, "FLAG_FILE"},
    {"pow", {"pow"}, {"solve", kChallenge}, false, "solve"},
    {"pow_solve", {"pow", "solve"}, {kChallenge}, false, "fano-pow.D.X"},
    {"reply_team", {"reply"}, {}, false, "--team TEAM"},
    {"ticket", {"ticket"}, {"--team-key", "flag", "a"}, false, "--teams FILE"},
    {"team_flag", {"team-flag"}, {"--flag", "flag", "alpha"}, false, "--check FLAG"},
    {"gzctf_token", {"gzctf-token"}, {"--public-key", "flag", "1:x"}, false, "--public-key FILE"},
};

class ToolHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(ToolHelp, ListsCorpusExactlyWhenItIsRead) {
    const HelpCase& c = GetParam();
    const Deployment deployment;
    std::vector<std::string> help = c.command;
    help.push_back("--help");
    const Outcome shown = fano(help, deployment.dir.path());
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(c.option), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("--corpus") != std::string::npos, c.takes_corpus) << shown.out;

    std::vector<std::string> with_corpus = c.command;
    with_corpus.insert(with_corpus.end(), {"--corpus", "absent.txt"});
    with_corpus.insert(with_corpus.end(), c.operands.begin(), c.operands.end());
    const Outcome ran = fano(with_corpus, deployment.dir.path());
    EXPECT_NE(ran.status, 0);
    const std::string reason = c.takes_corpus ? "cannot open corpus absent.txt" : "not expected";
    EXPECT_NE(ran.err.find(reason), std::string::npos) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolHelp, testing::ValuesIn(kHelps),
                         [](const auto& row) { return std::string(row.param.name); });

// The two solvers players get agree, and their answer checks out when the
// chain is run backwards by squaring, as the service checks it.
const char* const kPowVerifier = R"(
import sys
p = 2**1279 - 1
_, d, x = sys.argv[1].split(".")
z = int(sys.argv[2], 16)
for _ in range(int(d)):
    z = (z * z % p) ^ 1
print("ok" if z in (int(x, 16), p - int(x, 16)) else "wrong")
)";

struct PowChallenge {
    const char* name;
    std::string challenge;
};
void PrintTo(const PowChallenge& row, std::ostream* os) { *os << row.name; }

const PowChallenge kPowChallenges[] = {
    {"difficulty_1_start_0", "fano-pow.1." + std::string(32, '0')},
    {"difficulty_5", kChallenge},
    {"difficulty_40_start_all_ones", "fano-pow.40." + std::string(32, 'f')},
};

class ToolPowSolvers : public testing::TestWithParam<PowChallenge> {};

TEST_P(ToolPowSolvers, AgreeAndTheAnswerChecksOut) {
    const std::string& challenge = GetParam().challenge;
    const Deployment deployment;
    const Outcome ours = fano({"pow", "solve", challenge}, deployment.dir.path());
    const Outcome script =
        run({"/usr/bin/python3", POW_SCRIPT, "solve", challenge}, deployment.dir.path());
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(script.status, 0) << script.err;
    EXPECT_EQ(ours.out, script.out);
    ASSERT_EQ(ours.out.back(), '\n');
    const std::string solution = ours.out.substr(0, ours.out.size() - 1);
    const auto verify = [&](const std::string& answer) {
        return run({"/usr/bin/python3", "-c", kPowVerifier, challenge, answer},
                   deployment.dir.path())
            .out;
    };
    EXPECT_EQ(verify(solution), "ok\n");
    std::string other = solution;
    other.back() = other.back() == '0' ? '1' : '0';
    EXPECT_EQ(verify(other), "wrong\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolPowSolvers, testing::ValuesIn(kPowChallenges),
                         [](const auto& row) { return std::string(row.param.name); });

// pow.py's command line, none of which needs a service.
struct ScriptCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of standard output; none: it is empty
    std::string err;               // a part of standard error
};
void PrintTo(const ScriptCase& row, std::ostream* os) { *os << row.name; }

const ScriptCase kScriptCases[] = {
    {"help", {"--help"}, 0, {"usage: pow.py", "solve", "play"}, ""},
    {"short_help", {"-h"}, 0, {"usage: pow.py", "solve", "play"}, ""},
    {"solve_help", {"solve", "--help"}, 0, {"usage: pow.py solve", "CHALLENGE"}, ""},
    {"play_help", {"play", "--help"}, 0, {"usage: pow.py play", "HOST PORT [MESSAGE_FILE]"}, ""},
    {"no_command", {}, 2, {}, "usage: pow.py"},
    {"unknown_command", {"guess"}, 2, {}, "usage: pow.py"},
    {"malformed_challenge",
     {"solve", "fano-pow.5.xyz"},
     1,
     {},
     "pow.py: not a proof-of-work challenge: fano-pow.5.xyz"},
    {"difficulty_over_1000",
     {"solve", "fano-pow.1001." + std::string(32, '0')},
     1,
     {},
     "not a proof-of-work challenge"},
    {"port_not_a_number", {"play", "127.0.0.1", "http"}, 2, {}, "invalid int value"},
    {"missing_message_file",
     {"play", "127.0.0.1", "9", "absent"},
     1,
     {},
     "pow.py: [Errno 2] No such file or directory: 'absent'"},
};

class ToolPowScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(ToolPowScript, AnswersItsCommandLine) {
    const ScriptCase& c = GetParam();
    const Deployment deployment;
    std::vector<std::string> argv = {"/usr/bin/python3", POW_SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run(argv, deployment.dir.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    for (const std::string& part : c.out) {
        EXPECT_NE(outcome.out.find(part), std::string::npos) << part << " in " << outcome.out;
    }
    if (c.out.empty()) {
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolPowScript, testing::ValuesIn(kScriptCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A stand-in for the service on loopback: it says an optional first line,
// compares the answer with the expected one and then runs the challenge
// binary on the connection. It prints its port first and its verdict on
// the answer last.
const char* const kFakeService = R"(
import socket, subprocess, sys
challenge, first_line, expected = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
server = socket.create_server(("127.0.0.1", 0))
server.settimeout(20)
print(server.getsockname()[1], flush=True)
player, _ = server.accept()
player.settimeout(20)
if first_line:
    player.sendall(first_line)
    answer = b""
    while not answer.endswith(b"\n") and len(answer) < 400:
        chunk = player.recv(400)
        if not chunk:
            break
        answer += chunk
    if answer != expected + b"\n":
        print("answer wrong", flush=True)
        player.sendall(b"proof of work: no valid solution, goodbye\n")
        sys.exit(0)
    print("answer right", flush=True)
# A timeout makes the socket non-blocking, which the challenge must not inherit.
player.setblocking(True)
subprocess.run([challenge], stdin=player, stdout=player, timeout=20)
print("served", flush=True)
)";

const std::string kPowLine = "proof of work (difficulty 5): run \"python3 pow.py solve " +
                             kChallenge +
                             "\" (pow.py comes with this challenge) and send the line it prints\n";
const std::string kRefusal = "proof of work: no valid solution, goodbye\n";

struct PlayCase {
    const char* name;
    std::string first_line;  // empty: no proof of work
    bool right_answer;       // whether the stand-in takes the solution pow.py sends
    bool message_from_file;  // else on standard input
    bool right_message;
    int status;
    std::string verdict;  // the stand-in's last line(s)
    std::string after;    // what pow.py prints after the first line
    std::string err;      // a part of standard error
};
void PrintTo(const PlayCase& row, std::ostream* os) { *os << row.name; }

const std::string kFlagReply = std::string(challenge::kPrompt) + read_file(kSample / "flag") + "\n";

const PlayCase kPlays[] = {
    {"no_pow_message_file", "", true, true, true, 0, "served", kFlagReply, ""},
    {"pow_message_on_stdin", kPowLine, true, false, true, 0, "answer right\nserved", kFlagReply,
     "solving " + kChallenge},
    {"pow_in_the_launchers_first_wording",
     "proof of work (difficulty 5): send the line that \"fano pow solve " + kChallenge +
         "\" prints\n",
     true, true, true, 0, "answer right\nserved", kFlagReply, ""},
    {"wrong_message_gets_only_the_prompt", kPowLine, true, true, false, 0, "answer right\nserved",
     std::string(challenge::kPrompt), ""},
    {"refused_answer_ends_before_the_prompt", kPowLine, false, true, true, 1, "answer wrong",
     kRefusal, "pow.py: the service closed before its prompt"},
};

class ToolPowPlay : public testing::TestWithParam<PlayCase> {};

TEST_P(ToolPowPlay, TalksToTheServiceAsAPlayer) {
    const PlayCase& c = GetParam();
    const Deployment deployment;
    const std::string plain = c.right_message ? sample_passage() : "not the passage";
    const std::string message = fano({"encode"}, deployment.dir.path(), plain).out;
    deployment.dir.write("message", message);
    const std::string solved = fano({"pow", "solve", kChallenge}, deployment.dir.path()).out;
    const std::string expected = c.right_answer ? solved.substr(0, solved.size() - 1) : "0";

    Process service(
        {"/usr/bin/python3", "-c", kFakeService, CHALLENGE_BINARY, c.first_line, expected},
        deployment.dir.path());
    const std::string started = service.read_until("\n");
    const std::string port_line = started.substr(0, started.find('\n') + 1);
    ASSERT_FALSE(port_line.empty()) << "the stand-in did not start";
    std::vector<std::string> argv = {"/usr/bin/python3", POW_SCRIPT, "play", "127.0.0.1",
                                     port_line.substr(0, port_line.find('\n'))};
    if (c.message_from_file) argv.push_back("message");
    const Outcome played =
        run(argv, deployment.dir.path(), c.message_from_file ? "" : std::string_view(message));
    service.finish();

    EXPECT_EQ(played.status, c.status) << played.err;
    EXPECT_EQ(played.out, c.first_line + c.after);
    EXPECT_NE(played.err.find(c.err), std::string::npos) << played.err;
    EXPECT_EQ(service.out(), port_line + c.verdict + "\n") << service.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolPowPlay, testing::ValuesIn(kPlays),
                         [](const auto& row) { return std::string(row.param.name); });

// The JSON table, read by Python's own parser: 256 symbols in order, with
// codes that are prefix-free.
TEST(Tool, JsonTableParsesWith256PrefixFreeCodes) {
    const Deployment deployment;
    const Outcome table = fano({"table", "--format", "json"}, deployment.dir.path());
    ASSERT_EQ(table.status, 0) << table.err;
    deployment.dir.write("table.json", table.out);
    const Outcome checked = run({"/usr/bin/python3", "-c", R"(
import json
rows = json.load(open("table.json"))
assert [row["symbol"] for row in rows] == list(range(256)), "symbols"
codes = [row["code"] for row in rows]
assert all(len(row["code"]) == row["length"] > 0 for row in rows), "lengths"
assert all(not b.startswith(a) for a, b in zip(codes, codes[1:])) and codes == sorted(codes), "prefix"
assert rows[ord("e")]["char"] == "e" and rows[0]["char"] is None, "chars"
print("ok")
)"},
                                deployment.dir.path());
    EXPECT_EQ(checked.out, "ok\n") << checked.err;
}

TEST(Tool, OtherTableFormatsListEverySymbol) {
    const Deployment deployment;
    const Outcome text = fano({"table"}, deployment.dir.path());
    const Outcome csv = fano({"table", "--format", "csv"}, deployment.dir.path());
    const Outcome dot = fano({"table", "--format", "dot"}, deployment.dir.path());
    const auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(text.out, "\n"), 257u);
    EXPECT_EQ(count(csv.out, "\n"), 257u);
    EXPECT_NE(csv.out.find("\n44,\",\","), std::string::npos);  // the comma, quoted
    EXPECT_EQ(count(dot.out, "shape=box"), 256u);
    // A full tree with 256 leaves has 255 inner nodes and 510 edges.
    EXPECT_EQ(count(dot.out, " -> "), 510u);
}

}  // namespace
