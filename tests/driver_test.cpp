// The challenge binary as a process: real files in a temporary directory,
// real pipes, and a peer that speaks only after the prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "challenge.h"
#include "fano/fano.h"
#include "passage.h"
#include "process.h"
#include "random_corpus.h"

namespace {

const std::string kPassageText(kPassage, sizeof kPassage);
const std::string kPrompt(challenge::kPrompt);
using challenge::kMessageLimit;
const std::string kNoCorpus = "open corpus.txt: no such file or directory";

// With no corpus every code is the symbol's own 8 bits, so the passage is
// its own message.
const std::string& kOpenMessage = kPassageText;

// The passage as exactly kMessageLimit bytes of message: code points U+01xx carry the
// same 8 bits as the ASCII byte xx but take two bytes each.
std::string passage_at_the_limit() {
    std::string message;
    const std::size_t widened = kMessageLimit - kPassageText.size();
    for (std::size_t i = 0; i < kPassageText.size(); ++i) {
        const auto byte = static_cast<unsigned char>(kPassageText[i]);
        if (i < widened) {
            message.push_back(static_cast<char>(0xC4 | (byte >> 6)));
            message.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        } else {
            message.push_back(static_cast<char>(byte));
        }
    }
    return message;
}

// What a file of the deployment is: absent, a directory, or these bytes.
struct File {
    enum Kind { Absent, Directory, Content } kind = Absent;
    std::string content;
};
const File kAbsent{};
const File kDirectory{File::Directory, ""};
File content(std::string bytes) { return {File::Content, std::move(bytes)}; }

void place(const TempDir& dir, const std::string& name, const File& file) {
    if (file.kind == File::Directory) std::filesystem::create_directory(dir.path() / name);
    if (file.kind == File::Content) dir.write(name, file.content);
}

struct Case {
    const char* name;
    File corpus;
    File flag;
    std::vector<std::string> pieces;  // sent after the prompt, with a pause between
    std::string before_prompt;        // what the run prints before the prompt
    std::string after_prompt;         // and after it
};
void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

const Case kCases[] = {
    {"missing_corpus_reported_then_passage_opens_gate",
     kAbsent,
     content("FLAG"),
     {kOpenMessage},
     kNoCorpus,
     "FLAG\n"},
    {"corpus_directory_reported_at_read",
     kDirectory,
     content("FLAG"),
     {kOpenMessage},
     "read corpus.txt: is a directory",
     "FLAG\n"},
    {"empty_corpus_is_no_failure", content(""), content("FLAG"), {kOpenMessage}, "", "FLAG\n"},
    {"line_end_after_message_closes_gate",
     kAbsent,
     content("FLAG"),
     {kOpenMessage + "\n"},
     kNoCorpus,
     ""},
    {"only_first_piece_counts",
     kAbsent,
     content("FLAG"),
     {kPassageText.substr(0, 100), kPassageText.substr(100)},
     kNoCorpus,
     ""},
    {"first_message_limit_bytes_of_a_longer_read_open_gate",
     kAbsent,
     content("FLAG"),
     {passage_at_the_limit() + "trailing bytes never decoded"},
     kNoCorpus,
     "FLAG\n"},
    {"input_closed_at_once", kAbsent, content("FLAG"), {}, kNoCorpus, ""},
    {"wrong_last_byte_closes_gate",
     kAbsent,
     content("FLAG"),
     {kPassageText.substr(0, kPassageText.size() - 1) + "#"},
     kNoCorpus,
     ""},
    {"shorter_plaintext_closes_gate",
     kAbsent,
     content("FLAG"),
     {kPassageText.substr(0, kPassageText.size() - 1)},
     kNoCorpus,
     ""},
    {"missing_flag_reported_with_line_end",
     kAbsent,
     kAbsent,
     {kOpenMessage},
     kNoCorpus,
     "open ./flag: no such file or directory\n"},
    {"flag_directory_reported_with_line_end",
     kAbsent,
     kDirectory,
     {kOpenMessage},
     kNoCorpus,
     "read ./flag: is a directory\n"},
    {"flag_line_end_kept_and_one_added",
     kAbsent,
     content("flag{x}\n"),
     {kOpenMessage},
     kNoCorpus,
     "flag{x}\n\n"},
    {"flag_bytes_written_unchanged",
     kAbsent,
     content(std::string("\0\xFF\r\n", 4)),
     {kOpenMessage},
     kNoCorpus,
     std::string("\0\xFF\r\n\n", 5)},
};

class DriverRun : public testing::TestWithParam<Case> {};

TEST_P(DriverRun, PrintsWhatItsRulesGive) {
    const Case& c = GetParam();
    const TempDir dir;
    place(dir, "corpus.txt", c.corpus);
    place(dir, "flag", c.flag);

    Process challenge({CHALLENGE_BINARY}, dir.path());
    const std::string greeting = c.before_prompt + kPrompt;
    ASSERT_EQ(challenge.read_until(kPrompt), greeting);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        challenge.send(c.pieces[i]);
    }
    challenge.close_input();
    challenge.finish();

    EXPECT_EQ(challenge.out(), greeting + c.after_prompt);
    EXPECT_EQ(challenge.err(), "");
    EXPECT_TRUE(challenge.exited());
    EXPECT_EQ(challenge.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverRun, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Root reads anything, so these cases drop to an unprivileged user first,
// with a copy of the binary in the (world-readable) run directory, since
// that user may not reach the build tree.
std::vector<std::string> unprivileged(const TempDir& dir) {
    if (geteuid() != 0) return {CHALLENGE_BINARY};
    const std::filesystem::path copy = dir.path() / "challenge";
    std::filesystem::copy_file(CHALLENGE_BINARY, copy);
    return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            copy.string()};
}

TEST(Driver, UnreadableFilesAreReported) {
    const TempDir dir;
    dir.write("corpus.txt", "some text");
    dir.write("flag", "FLAG");
    for (const char* name : {"corpus.txt", "flag"}) {
        std::filesystem::permissions(dir.path() / name, std::filesystem::perms::none);
    }
    const Fano table("");
    const Outcome outcome = run(unprivileged(dir), dir.path(), table.Encode(kPassageText));
    EXPECT_EQ(outcome.out,
              "open corpus.txt: permission denied" + kPrompt + "open ./flag: permission denied\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
}

// Address sanitizer's shadow memory needs more room than the limit gives.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Driver, CorpusLargerThanItsMemoryIsAReadFailure) {
    const TempDir dir;
    dir.write("corpus.txt", std::string(48 << 20, 'e'));
    const Outcome outcome =
        run({"/usr/bin/prlimit", "--as=33554432", "--", CHALLENGE_BINARY}, dir.path());
    EXPECT_EQ(outcome.out, "read corpus.txt: cannot allocate memory" + kPrompt);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
}

// At the edge of what fits under an address-space limit, byte by byte: a
// corpus either is counted (the prompt alone) or is a read failure, and the
// run ends well either way; one byte more never fits better than one less.
// Random bytes and well-formed UTF-8 of every length, so that counting takes
// its vector loops right up to the limit.
TEST(Driver, CorpusAtTheEdgeOfItsMemoryIsCountedOrAReadFailure) {
    constexpr std::size_t kLimit = 24 << 20;
    std::mt19937_64 random(kLimit);
    const std::string prefix = random_bytes(random, 4096) + "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    const TempDir dir;
    // Whether a corpus of `size` bytes fits; it must say so in one of the two
    // ways.
    const auto fits = [&](std::size_t size) {
        std::string corpus = prefix;
        corpus.resize(size, 'e');
        dir.write("corpus.txt", corpus);
        const Outcome outcome =
            run({"/usr/bin/prlimit", "--as=" + std::to_string(kLimit), "--", CHALLENGE_BINARY},
                dir.path());
        EXPECT_TRUE(outcome.exited) << "corpus of " << size << " bytes";
        EXPECT_EQ(outcome.status, 0) << "corpus of " << size << " bytes";
        EXPECT_EQ(outcome.err, "") << "corpus of " << size << " bytes";
        if (outcome.out == kPrompt) return true;
        EXPECT_EQ(outcome.out, "read corpus.txt: cannot allocate memory" + kPrompt)
            << "corpus of " << size << " bytes";
        return false;
    };
    std::size_t fitting = prefix.size();
    std::size_t too_large = kLimit;
    ASSERT_TRUE(fits(fitting));
    ASSERT_FALSE(fits(too_large));
    // At most 25 halvings from 24 MiB to one byte.
    while (too_large - fitting > 1) {
        const std::size_t middle = fitting + (too_large - fitting) / 2;
        (fits(middle) ? fitting : too_large) = middle;
    }
    for (const std::size_t size : {fitting - 4096, fitting - 1, fitting}) {
        EXPECT_TRUE(fits(size)) << "corpus of " << size << " bytes";
    }
    for (const std::size_t size : {too_large, too_large + 1, too_large + 4096}) {
        EXPECT_FALSE(fits(size)) << "corpus of " << size << " bytes";
    }
}
#endif

// Huge and hostile inputs: each run still ends with status 0 and prints what
// its rules give. The message is the passage encoded with the corpus's own
// table; the gate opens only if its first kMessageLimit bytes decode to the
// passage.
// The inputs are made when the case runs, not when the tests are listed.
struct Hostile {
    const char* name;
    std::string (*corpus)();
    std::string (*flag)();
    std::string (*message)();  // empty: the encoded passage
};
void PrintTo(const Hostile& row, std::ostream* os) { *os << row.name; }

// Fixed inputs, the same every run: the seed is the size.
std::string fixed_random_bytes(std::size_t size) {
    std::mt19937_64 random(size);
    return random_bytes(random, size);
}

class DriverHostile : public testing::TestWithParam<Hostile> {};

TEST_P(DriverHostile, EndsWellAndFollowsTheRules) {
    const Hostile& c = GetParam();
    const TempDir dir;
    const std::string corpus = c.corpus();
    const std::string flag = c.flag();
    dir.write("corpus.txt", corpus);
    dir.write("flag", flag);
    const Fano table(corpus);
    const std::string message = c.message().empty() ? table.Encode(kPassageText) : c.message();
    const bool opens = table.Decode(message.substr(0, kMessageLimit)) == kPassageText;

    const Outcome outcome = run({CHALLENGE_BINARY}, dir.path(), message);
    EXPECT_EQ(outcome.out.size(), kPrompt.size() + (opens ? flag.size() + 1 : 0));
    EXPECT_TRUE(outcome.out == kPrompt + (opens ? flag + "\n" : ""));
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
}

std::string nothing() { return ""; }
std::string short_flag() { return "FLAG"; }

const Hostile kHostile[] = {
    {"megabyte_of_random_input", nothing, short_flag, [] { return fixed_random_bytes(1 << 20); }},
    {"ill_formed_corpus_64_mib", [] { return std::string(64 << 20, '\xFF'); }, short_flag, nothing},
    // One byte value, the rest counted once: the longest codes.
    {"one_byte_corpus_64_mib", [] { return std::string(64 << 20, 'e'); }, short_flag, nothing},
    {"random_corpus", [] { return fixed_random_bytes(1 << 20); }, short_flag, nothing},
    {"flag_of_16_mib", nothing, [] { return std::string(16 << 20, 'F'); }, nothing},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverHostile, testing::ValuesIn(kHostile),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Driver, PeerLeavingBeforeTheFlagIsNoCrash) {
    const TempDir dir;
    dir.write("flag", std::string(1 << 20, 'F'));
    Process challenge({CHALLENGE_BINARY}, dir.path());
    challenge.read_until(kPrompt);
    challenge.close_output();
    challenge.send(kOpenMessage);
    challenge.close_input();
    challenge.finish();
    EXPECT_TRUE(challenge.exited()) << "ended by a signal";
    EXPECT_EQ(challenge.exit_status(), 0);
}

}  // namespace
