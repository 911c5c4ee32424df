// The operator tool as a process, against real deployments in temporary
// directories and the challenge binary itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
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

// What the challenge writes, as scripts take it from `fano reply`.
TEST(Tool, ReplyIsWhatTheChallengeWrites) {
    const Deployment deployment;
    EXPECT_EQ(fano({"reply"}, deployment.dir.path()).out, challenge::kPrompt);
    EXPECT_EQ(fano({"reply", "--flag", "flag"}, deployment.dir.path()).out,
              std::string(challenge::kPrompt) + read_file(kSample / "flag") + "\n");
    EXPECT_NE(fano({"reply", "--flag", "absent"}, deployment.dir.path()).status, 0);
}

// The two solvers players get agree, and the tool refuses what is no
// challenge.
TEST(Tool, PowSolveAgreesWithThePythonSolver) {
    const Deployment deployment;
    const std::string challenge = "fano-pow.5.0123456789abcdef0123456789abcdef";
    const Outcome ours = fano({"pow", "solve", challenge}, deployment.dir.path());
    const Outcome script =
        run({"/usr/bin/python3", POW_SCRIPT, "solve", challenge}, deployment.dir.path());
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out.size(), 321u);
    EXPECT_EQ(ours.out, script.out);
    const Outcome refused = fano({"pow", "solve", "fano-pow.5.xyz"}, deployment.dir.path());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("not a proof-of-work challenge"), std::string::npos);
}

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
