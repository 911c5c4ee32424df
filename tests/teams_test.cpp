// The team library: names, the key file, tickets, team flags, their
// pattern and GZCTF's tokens. The MACs and the pattern are checked by
// Python's own hmac and re, and the tokens are made by python3-cryptography,
// so that the library is held to its documented form, not to itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "process.h"
#include "team_fixtures.h"
#include "teams/teams.h"

namespace {

using teams::Refusal;

// --- names -------------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string text;
    std::string problem;  // a part of the problem; empty: a valid name
};
// GoogleTest finds this overload through the type's namespace and prints the row's name in
// messages. Without it, a failing row would be shown as raw bytes.
void PrintTo(const NameCase& row, std::ostream* os) { *os << row.name; }

// The lengths 64 and 65 stand on either side of the limit. The "nul" row passes its length of 3
// explicitly, because a std::string made from the bare literal would end at the zero byte and
// become the valid name "a". The last row is reported at offset 0, since the two bytes of its
// first letter are judged one by one.
const NameCase kNames[] = {
    {"letters_digits_and_marks", "Team_1-b.c", ""},
    {"one_character", "x", ""},
    {"sixty_four", std::string(64, 'a'), ""},
    {"sixty_five", std::string(65, 'a'), "is 65 characters long, more than 64"},
    {"empty", "", "is empty"},
    {"space", "a b", "holds the byte 0x20 at offset 1"},
    {"colon", "a:b", "holds the byte 0x3A at offset 1"},
    {"brace", "a}", "holds the byte 0x7D at offset 1"},
    {"nul", std::string("a\0b", 3), "holds the byte 0x00 at offset 1"},
    {"utf8", "\xC3\xA9quipe", "holds the byte 0xC3 at offset 0"},
};

class TeamNames : public testing::TestWithParam<NameCase> {};

// A valid name must give exactly the empty string, while for an invalid one it is enough that the
// message contains the row's text, so the wording around it can change without touching the table.
TEST_P(TeamNames, AreTheAlphabetUpTo64) {
    const NameCase& c = GetParam();
    const std::string problem = teams::name_problem(c.text);
    if (c.problem.empty()) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// The row names become part of the test names, which GoogleTest allows to hold only letters,
// digits and underscores and requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, TeamNames, testing::ValuesIn(kNames),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the key file ----------------------------------------------------------

// Printable, so that a message quoting it would be seen.
const std::string kSecretText = "SECRET-KEY-BYTES-SECRET-KEY-BYTES-SECRET-KEY-BYTES";

struct KeyFileCase {
    const char* name;
    std::size_t size;     // bytes of kSecretText written to "key", cycled
    std::string path;     // what is read
    std::string problem;  // what follows "the team key PATH"; empty: read
};
void PrintTo(const KeyFileCase& row, std::ostream* os) { *os << row.name; }

// Sizes come in pairs around the two bounds: 31 and 32, 1024 and 1025. The last four rows write a
// good 32-byte key but read another path, so their refusal can come only from what that path is.
const KeyFileCase kKeyFiles[] = {
    {"thirty_two_bytes", 32, "key", ""},
    {"largest", 1024, "key", ""},
    {"thirty_one_bytes", 31, "key", " is 31 bytes; a team key needs at least 32 random bytes"},
    {"empty", 0, "key", " is 0 bytes"},
    {"over_the_bound", 1025, "key", " is larger than 1024 bytes"},
    {"missing", 32, "absent", ": No such file or directory"},
    {"directory", 32, ".", " is not a regular file"},
    {"pipe", 32, "pipe", " is not a regular file"},
    {"device", 32, "/dev/zero", " is not a regular file"},
};

class TeamKeyFile : public testing::TestWithParam<KeyFileCase> {};

TEST_P(TeamKeyFile, IsARegularFileOfAtLeast32Bytes) {
    const KeyFileCase& c = GetParam();
    const TempDir dir;
    std::string content;
    while (content.size() < c.size) content += kSecretText;
    // The loop above overshoots by up to one repetition of the text; this cuts it to the exact
    // size. For size 0 the loop adds nothing and the file is empty.
    content.resize(c.size);
    dir.write("key", content);
    // The pipe has no writer, so a reader that opened it in blocking mode would hang here instead
    // of failing. It is made for each row, though only the "pipe" row reads it.
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // An absolute path such as /dev/zero is used as it stands; the others are taken relative to
    // the temporary directory, where "." is the directory itself.
    const std::string path = c.path.starts_with("/") ? c.path : (dir.path() / c.path).string();

    std::array<std::uint8_t, teams::kMaxKeyBytes> into{};
    const teams::KeyRead read = teams::read_key_file(path, into);
    // The same path goes through both entry points, read_key_file and load_key, so that they are
    // held to the same bounds and the same message.
    const teams::LoadedKey loaded = teams::load_key(path);
    if (c.problem.empty()) {
        EXPECT_EQ(read.problem, "");
        ASSERT_EQ(read.size, c.size);
        EXPECT_EQ(std::string(into.begin(), into.begin() + static_cast<long>(c.size)), content);
        EXPECT_TRUE(loaded.key.has_value());
    } else {
        EXPECT_NE(read.problem.find("the team key " + path + c.problem), std::string::npos)
            << read.problem;
        // A refused read reports size 0, so a caller that looks only at the size finds no key
        // bytes to use.
        EXPECT_EQ(read.size, 0u);
        EXPECT_FALSE(loaded.key.has_value());
        EXPECT_EQ(loaded.problem, read.problem);
        // The file's content is recognisable text, and no part of it may reach the message, which
        // could end up on a terminal or in a log.
        EXPECT_EQ(read.problem.find("SECRET"), std::string::npos) << read.problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TeamKeyFile, testing::ValuesIn(kKeyFiles),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TeamKey, IsTheWholeFileAndSurvivesAMove) {
    const TempDir dir;
    // The file gets the same 32 bytes that key_of(7) holds in memory, so the loaded key and the
    // built one must mint identical tickets. The keys are compared through their tickets
    // throughout this test.
    const auto bytes = key_bytes(7);
    dir.write("key", std::string(bytes.begin(), bytes.end()));
    teams::LoadedKey loaded = teams::load_key((dir.path() / "key").string());
    ASSERT_TRUE(loaded.key.has_value()) << loaded.problem;
    // loaded is not const so that the key can really be moved out of it; from here on only moved
    // is used.
    const teams::TeamKey moved = std::move(*loaded.key);
    EXPECT_EQ(teams::make_ticket(moved, "fano", "alpha"),
              teams::make_ticket(key_of(7), "fano", "alpha"));
    // A line end is part of the key, as every byte of the file is.
    dir.write("key", std::string(bytes.begin(), bytes.end()) + "\n");
    // The file is now 33 bytes long, still within the bounds, so the key loads but must give a
    // different MAC. Trimming the line end would make both tickets equal.
    const teams::LoadedKey with_line_end = teams::load_key((dir.path() / "key").string());
    ASSERT_TRUE(with_line_end.key.has_value());
    EXPECT_NE(teams::make_ticket(*with_line_end.key, "fano", "alpha"),
              teams::make_ticket(moved, "fano", "alpha"));
}

// --- the documented MACs, by Python's hmac ---------------------------------

// argv: key file, label, bytes kept, then the fields after the label.
const char* const kPythonMac = R"(
import base64, hashlib, hmac, sys
key = open(sys.argv[1], "rb").read()
message = b"\0".join(field.encode() for field in [sys.argv[2]] + sys.argv[4:])
digest = hmac.new(key, message, hashlib.sha256).digest()[:int(sys.argv[3])]
print(base64.b32encode(digest).decode().lower())
)";

// Python reads the raw key file while the library uses key_of(3), which has the same bytes. The
// fields are joined with zero bytes after a label, and tickets and flags have different labels, so
// a MAC made for one does not serve as the other.
TEST(TeamMacs, AreTheDocumentedHmacs) {
    const TempDir dir;
    const auto bytes = key_bytes(3);
    dir.write("key", std::string(bytes.begin(), bytes.end()));
    const teams::TeamKey key = key_of(3);
    const std::string key_path = (dir.path() / "key").string();

    // Twenty bytes are 160 bits, which is exactly 32 base32 characters of 5 bits, so the ticket's
    // MAC needs no "=" padding.
    const std::vector<std::string> ticket_mac =
        python(dir, kPythonMac, {key_path, "fano-ticket-v1", "20", "fano", "Team-7"});
    ASSERT_EQ(ticket_mac.size(), 1u);
    EXPECT_EQ(teams::make_ticket(key, "fano", "Team-7"), "ticket{Team-7:" + ticket_mac[0] + "}");

    for (const std::string base : {"flag{x}", "plain:base", "a{b}c"}) {
        SCOPED_TRACE(base);
        // Here the base flag is a third field after challenge and team, which binds the tag to it.
        // Ten bytes are 80 bits and so 16 characters, again without padding.
        const std::vector<std::string> tag =
            python(dir, kPythonMac, {key_path, "fano-team-flag-v1", "10", "web", "t.1", base});
        ASSERT_EQ(tag.size(), 1u);
        EXPECT_EQ(tag[0].size(), 16u);
        const std::string flag = teams::make_team_flag(key, "web", base, "t.1");
        // Only the team and tag are searched for, because where they sit depends on the braces of
        // the base; the TeamFlagForm cases check that frame.
        EXPECT_TRUE(flag.find(":t.1:" + tag[0]) != std::string::npos) << flag;
    }
}

// --- tickets -----------------------------------------------------------------

struct TicketCase {
    std::string name;
    std::string line;
    Refusal refusal;
    // The name the line gave, kept although it was not proven. It stays empty where the form
    // yields none.
    std::string claimed;  // for a refusal
};

std::vector<TicketCase> ticket_cases() {
    const teams::TeamKey key = key_of(1);
    const std::string alpha = teams::make_ticket(key, "fano", "alpha");
    // The first colon ends the team name, since a name cannot hold one. In "ticket{alpha:..." it
    // is at offset 12, so the 32 characters of the MAC start at 13.
    const std::string mac = alpha.substr(alpha.find(':') + 1, 32);
    const std::string upper_mac = upper(mac);
    const std::string padded = "  " + alpha + " \t";
    // The rows go from accepted lines through length and wrong MACs to broken forms. A ticket for
    // alpha is 13 + 32 + 1 = 46 bytes, so 210 spaces fill the line to 256 and 211 take it over.
    // Those spaces count although they would be dropped, so the length is judged before trimming.
    // One CR at the end is taken off, but a second one makes the line malformed.
    return {
        {"as_minted", alpha, Refusal::kNone, ""},
        {"cr_before_the_line_end", alpha + "\r", Refusal::kNone, ""},
        {"spaces_and_tabs_around", padded, Refusal::kNone, ""},
        {"spaces_then_cr", padded + "\r", Refusal::kNone, ""},
        {"longest_line_taken", alpha + std::string(256 - alpha.size(), ' '), Refusal::kNone, ""},
        {"one_byte_over_the_line", alpha + std::string(257 - alpha.size(), ' '), Refusal::kOverLong,
         ""},
        {"over_long_garbage", std::string(10000, 'x'), Refusal::kOverLong, ""},
        {"another_keys", teams::make_ticket(key_of(2), "fano", "alpha"), Refusal::kForged, "alpha"},
        {"another_challenges", teams::make_ticket(key, "web", "alpha"), Refusal::kForged, "alpha"},
        {"another_teams_mac", "ticket{beta:" + mac + "}", Refusal::kForged, "beta"},
        {"team_case_changed", "ticket{Alpha:" + mac + "}", Refusal::kForged, "Alpha"},
        {"mac_case_changed", "ticket{alpha:" + upper_mac + "}", Refusal::kMalformed, "alpha"},
        {"word_case_changed", "TICKET{alpha:" + mac + "}", Refusal::kMalformed, ""},
        {"mac_truncated", "ticket{alpha:" + mac.substr(0, 31) + "}", Refusal::kMalformed, "alpha"},
        {"closing_brace_cut", alpha.substr(0, alpha.size() - 1), Refusal::kMalformed, "alpha"},
        {"cut_in_the_team", "ticket{alp", Refusal::kMalformed, "alp"},
        {"mac_lengthened", "ticket{alpha:" + mac + "a}", Refusal::kMalformed, "alpha"},
        {"two_crs", alpha + "\r\r", Refusal::kMalformed, "alpha"},
        {"cr_inside", "ticket{alpha:" + mac.substr(0, 10) + "\r" + mac.substr(10) + "}",
         Refusal::kMalformed, "alpha"},
        {"text_after", alpha + " please", Refusal::kMalformed, "alpha"},
        // Found by fuzz_ticket: the team is all that comes before the colon.
        {"brace_before_the_colon", "ticket{alpha}}:" + mac + "}", Refusal::kMalformed, "alpha}}"},
        {"team_not_a_name", "ticket{al pha:" + mac + "}", Refusal::kMalformed, "al pha"},
        {"team_over_64", "ticket{" + std::string(65, 'a') + ":" + mac + "}", Refusal::kMalformed,
         std::string(65, 'a')},
        {"no_team", "ticket{:" + mac + "}", Refusal::kMalformed, ""},
        {"empty_braces", "ticket{}", Refusal::kMalformed, ""},
        {"garbage", "hello there", Refusal::kMalformed, ""},
        {"binary", std::string("\x00\xFF\x01ticket{", 10), Refusal::kMalformed, ""},
        {"empty", "", Refusal::kMalformed, ""},
        {"spaces_only", "   \r", Refusal::kMalformed, ""},
    };
}

TEST(Tickets, AreTakenOrRefusedWithTheirReason) {
    const teams::TeamKey key = key_of(1);
    for (const TicketCase& c : ticket_cases()) {
        SCOPED_TRACE(c.name);
        const teams::Admission admission = teams::check_ticket(key, "fano", c.line);
        EXPECT_EQ(admission.refusal, c.refusal) << teams::refusal_word(admission.refusal);
        if (c.refusal == Refusal::kNone) {
            EXPECT_EQ(admission.team, "alpha");
            EXPECT_EQ(admission.claimed, "");
        } else {
            // The name from a refused line appears only in claimed, never in team, so code that
            // reads team cannot mistake a claim for an admission. An accepted line leaves claimed
            // empty in the same way.
            EXPECT_EQ(admission.team, "");
            EXPECT_EQ(admission.claimed, c.claimed);
        }
    }
}

TEST(Tickets, RoundTripForEveryKindOfName) {
    const teams::TeamKey key = key_of(9);
    for (const std::string& team :
         std::vector<std::string>{"a", "Z9", "team_1-b.c", std::string(64, 'q')}) {
        for (const std::string& challenge :
             std::vector<std::string>{"fano", "web-2", std::string(64, 'c')}) {
            const std::string ticket = teams::make_ticket(key, challenge, team);
            // The longest ticket has a 64-character team: 7 for "ticket{", 64, 1 for the colon, 32
            // for the MAC and 1 for the brace make 105. The challenge adds nothing, as it enters
            // only the MAC.
            EXPECT_LE(ticket.size(), 105u);
            const teams::Admission admission = teams::check_ticket(key, challenge, ticket);
            EXPECT_EQ(admission.refusal, Refusal::kNone) << ticket;
            EXPECT_EQ(admission.team, team);
        }
    }
}

// The words are pinned literally, so renaming one has to be done here as well. An accepted line
// has the empty word.
TEST(Tickets, RefusalWordsAreTheLogs) {
    EXPECT_EQ(teams::refusal_word(Refusal::kNone), "");
    EXPECT_EQ(teams::refusal_word(Refusal::kMalformed), "malformed");
    EXPECT_EQ(teams::refusal_word(Refusal::kOverLong), "over-long");
    EXPECT_EQ(teams::refusal_word(Refusal::kForged), "forged");
}

// --- GZCTF tokens, signed by python3-cryptography ----------------------------

// The token's signature with its last significant character changed: the
// 86th character carries 2 bits of the signature and 4 spare bits.
std::string with_spare_bits_set(const std::string& token) {
    std::string changed = token;
    // The token ends in "==", so the last character that carries data is the third from the end.
    const std::size_t last = changed.size() - 3;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A proper encoder leaves the spare bits zero, so the character is one of A, Q, g or w, and
    // setting the lowest bit turns Q (16) into R (17). A lenient decoder would still give the same
    // 64 bytes and a signature that verifies, so one token would have several spellings.
    changed[last] = alphabet[alphabet.find(changed[last]) | 1];
    return changed;
}

TEST(GzctfTokens, FromAnIndependentSignerAreCheckedOffline) {
    const TempDir dir;
    // The seeds 5 and 6 give two games with different private keys, so team 42 has a genuine token
    // in each, and only the key tells them apart.
    const Game ours = game(dir, 5, {"42", "7", "team-a"});
    const Game theirs = game(dir, 6, {"42"});
    ASSERT_EQ(ours.tokens.size(), 3u);
    ASSERT_EQ(theirs.tokens.size(), 1u);
    const std::optional<teams::GzctfKey> key = teams::GzctfKey::from_text(ours.public_key + "\n");
    ASSERT_TRUE(key.has_value());
    const std::string token = ours.tokens[0];
    // "42:" is 3 characters, and an Ed25519 signature of 64 bytes is 88 characters of base64 with
    // its padding. The offsets used below rely on this.
    ASSERT_EQ(token.size(), 3u + 88u);
    std::string cut_inside = token;
    // Removing four characters leaves 84, still a multiple of four and still ending in "==", so
    // the text remains decodable base64. Only the decoded length, 61 bytes instead of 64, gives it
    // away.
    cut_inside.erase(40, 4);

    struct Row {
        const char* name;
        std::string line;
        Refusal refusal;
        std::string team;  // admitted, or claimed
    };
    // token.substr(2) keeps the colon and the signature, so a new team id can be put in front of
    // them; the signature covers the id and the row is forged. token.substr(3) drops the colon
    // too, and base64 has none of its own, so no team can be claimed. The rows with a space inside
    // keep the length at 91, so it is the character that must be noticed.
    const Row rows[] = {
        {"as_issued", token, Refusal::kNone, "42"},
        {"another_team", ours.tokens[2], Refusal::kNone, "team-a"},
        {"pasted_with_spaces_and_cr", "  " + token + " \r", Refusal::kNone, "42"},
        {"another_games_key", theirs.tokens[0], Refusal::kForged, "42"},
        {"another_team_id", "7" + token.substr(2), Refusal::kForged, "7"},
        {"team_id_lengthened", "420" + token.substr(2), Refusal::kForged, "420"},
        {"signature_truncated", token.substr(0, token.size() - 4), Refusal::kMalformed, "42"},
        {"padding_dropped", token.substr(0, token.size() - 2), Refusal::kMalformed, "42"},
        {"cut_inside", cut_inside, Refusal::kMalformed, "42"},
        {"spare_bits_set", with_spare_bits_set(token), Refusal::kMalformed, "42"},
        {"space_inside", token.substr(0, 20) + " " + token.substr(21), Refusal::kMalformed, "42"},
        {"padding_split_by_a_space", token.substr(0, token.size() - 2) + " =", Refusal::kMalformed,
         "42"},
        {"team_id_not_a_name", "4 2" + token.substr(2), Refusal::kMalformed, "4 2"},
        {"no_colon", token.substr(3), Refusal::kMalformed, ""},
        {"over_long", token + std::string(300, ' '), Refusal::kOverLong, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const teams::Admission admission = teams::check_gzctf_token(*key, row.line);
        EXPECT_EQ(admission.refusal, row.refusal) << teams::refusal_word(admission.refusal);
        // One column serves both outcomes: the team that was admitted, or the one a refused token
        // claimed.
        EXPECT_EQ(row.refusal == Refusal::kNone ? admission.team : admission.claimed, row.team);
    }
}

TEST(GzctfTokens, PublicKeyIsTheBase64Of32Bytes) {
    const TempDir dir;
    // With no teams a failed run and a good one both give zero tokens, so the size of the key is
    // what shows that Python worked: 32 bytes make 44 characters, the last one "=".
    const std::string public_key = game(dir, 5, {}).public_key;
    ASSERT_EQ(public_key.size(), 44u);
    EXPECT_TRUE(teams::GzctfKey::from_text(" " + public_key + "\r\n").has_value());
    // These are empty text, a key without its padding, one with too much, one with more data after
    // the padding, and 32 letters. The last is well-formed base64 but decodes to 24 bytes, so
    // counting characters is not enough.
    for (const std::string& bad :
         {std::string(""), public_key.substr(0, 43),
          public_key.substr(0, 43) + "==", public_key + "AAAA", std::string(32, 'k')}) {
        EXPECT_FALSE(teams::GzctfKey::from_text(bad).has_value()) << bad;
    }
    // The same rules are checked through a file, which is overwritten for the second case; the
    // message must then say what was expected of it.
    dir.write("public", public_key + "\n");
    EXPECT_TRUE(teams::load_gzctf_key((dir.path() / "public").string()).key.has_value());
    dir.write("public", "not a key\n");
    const teams::LoadedGzctfKey refused = teams::load_gzctf_key((dir.path() / "public").string());
    EXPECT_FALSE(refused.key.has_value());
    EXPECT_NE(refused.problem.find("is not the base64 of a 32-byte Ed25519 key"), std::string::npos)
        << refused.problem;
}

// The ticket line takes a ticket when the service has a team key, a token
// when it has a GZCTF key, and with both, each by its form.
TEST(TicketLine, TakesTheFormsItHasKeysFor) {
    const TempDir dir;
    const Game ours = game(dir, 5, {"42"});
    ASSERT_EQ(ours.tokens.size(), 1u);
    const teams::GzctfKey gzctf = teams::GzctfKey::from_text(ours.public_key).value();
    const teams::TeamKey key = key_of(1);
    const std::string ticket = teams::make_ticket(key, "fano", "alpha");
    const std::string token = ours.tokens[0];

    struct Row {
        const char* name;
        std::string line;
        bool with_key;
        bool with_gzctf;
        std::string team;  // empty: refused as malformed
    };
    // A form whose key is absent is refused as malformed, just like garbage, and not as forged,
    // since there is nothing to check its MAC or signature against. The blanks in the first two
    // rows show that trimming applies whichever form the line takes.
    const Row rows[] = {
        {"ticket_with_both", " " + ticket, true, true, "alpha"},
        {"token_with_both", token + "\r", true, true, "42"},
        {"ticket_with_key", ticket, true, false, "alpha"},
        {"token_without_gzctf", token, true, false, ""},
        {"token_with_gzctf", token, false, true, "42"},
        {"ticket_without_key", ticket, false, true, ""},
        {"garbage_with_both", "hello", true, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A null pointer tells admit() that the service has no key of that kind; the challenge
        // name is passed in either case.
        const teams::Admission admission = teams::admit(row.line, row.with_key ? &key : nullptr,
                                                        "fano", row.with_gzctf ? &gzctf : nullptr);
        EXPECT_EQ(admission.team, row.team);
        EXPECT_EQ(admission.refusal, row.team.empty() ? Refusal::kMalformed : Refusal::kNone);
    }
}

// --- team flags --------------------------------------------------------------

struct FormCase {
    const char* name;
    std::string base;
    std::string head;  // the flag up to the team
    std::string tail;  // after the tag
};
void PrintTo(const FormCase& row, std::ostream* os) { *os << row.name; }

// When the base ends in "}" and has a "{" somewhere before it, the team and tag go inside that
// last brace; otherwise they are appended. So "x{}" gives "x{:" and the tail "}", while "x}" has
// no opening brace and gives "x}:" with no tail. The colon is added even after a base that ends in
// one.
const FormCase kForms[] = {
    {"braced", "flag{x}", "flag{x:", "}"},
    {"braced_empty", "flag{}", "flag{:", "}"},
    {"braced_without_prefix", "{x}", "{x:", "}"},
    {"braced_with_colons", "a:b{c:d}", "a:b{c:d:", "}"},
    {"inner_braces", "CTF{a{b}c}", "CTF{a{b}c:", "}"},
    {"plain", "plain", "plain:", ""},
    {"closing_brace_alone", "}", "}:", ""},
    {"brace_then_closing", "x{}", "x{:", "}"},
    {"closing_without_opening", "x}", "x}:", ""},
    {"opening_at_the_end", "x{", "x{:", ""},
    {"ends_in_a_colon", "a:", "a::", ""},
    {"spaces", " a b ", " a b :", ""},
};

class TeamFlagForm : public testing::TestWithParam<FormCase> {};

TEST_P(TeamFlagForm, FramesTheTeamAndTag) {
    const FormCase& c = GetParam();
    const teams::TeamKey key = key_of(1);
    const std::string flag = teams::make_team_flag(key, "fano", c.base, "alpha");
    ASSERT_TRUE(flag.starts_with(c.head + "alpha:")) << flag;
    ASSERT_TRUE(flag.ends_with(c.tail)) << flag;
    // What is left between the head with "alpha:" (6 characters) and the tail must be the tag. For
    // "flag{x}" the flag has 30 characters, and 30 - 7 - 6 - 1 = 16. The two assertions above must
    // hold first, or the subtraction could wrap.
    const std::string tag =
        flag.substr(c.head.size() + 6, flag.size() - c.head.size() - 6 - c.tail.size());
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    // Checking the flag against its own base shows that the frame can be undone as well as made,
    // including for bases that hold colons or braces themselves.
    const teams::FlagVerdict verdict = teams::check_team_flag(key, "fano", {c.base}, flag);
    EXPECT_EQ(verdict.refusal, Refusal::kNone);
    EXPECT_EQ(verdict.team, "alpha");
}

INSTANTIATE_TEST_SUITE_P(Cases, TeamFlagForm, testing::ValuesIn(kForms),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TeamFlags, DifferByTeamBaseChallengeAndKey) {
    const teams::TeamKey key = key_of(1);
    const std::string flag = teams::make_team_flag(key, "fano", "flag{x}", "alpha");
    EXPECT_NE(flag, teams::make_team_flag(key, "fano", "flag{x}", "beta"));
    EXPECT_NE(flag, teams::make_team_flag(key, "web", "flag{x}", "alpha"));
    EXPECT_NE(flag, teams::make_team_flag(key_of(2), "fano", "flag{x}", "alpha"));
    // A rotated base flag changes the tag, not only the text around it.
    const std::string rotated = teams::make_team_flag(key, "fano", "flag{y}", "alpha");
    // The last 17 characters are the tag and the closing brace, so this comparison leaves out the
    // base's text, which differs anyway.
    EXPECT_NE(flag.substr(flag.size() - 17), rotated.substr(rotated.size() - 17));
}

TEST(TeamFlags, TamperedOnesAreRefused) {
    const teams::TeamKey key = key_of(1);
    // Only the current base is listed, so a genuine flag of "flag{before}" does not fit the form
    // and is malformed. The next test lists both and accepts such a flag.
    const std::vector<std::string> bases = {"flag{now}"};
    for (const Tampered& c : tampered_flags()) {
        SCOPED_TRACE(c.name);
        const teams::FlagVerdict verdict = teams::check_team_flag(key, "fano", bases, c.flag);
        EXPECT_EQ(verdict.refusal, c.refusal) << c.flag;
        EXPECT_EQ(verdict.team, "");
    }
}

TEST(TeamFlags, APreviousBaseFlagStillNamesItsTeam) {
    const teams::TeamKey key = key_of(1);
    const std::vector<std::string> bases = {"flag{now}", "flag{before}"};
    for (const std::string& base : bases) {
        const std::string flag = teams::make_team_flag(key, "fano", base, "beta");
        const teams::FlagVerdict verdict = teams::check_team_flag(key, "fano", bases, flag);
        EXPECT_EQ(verdict.refusal, Refusal::kNone) << flag;
        EXPECT_EQ(verdict.team, "beta");
    }
    // A forgery on one base is reported as such whatever the other bases say.
    const std::string forged = "flag{before:beta:aaaaaaaaaaaaaaaa}";
    // The tag has the right length and alphabet, so the line fits the second base and is forged
    // there, while against "flag{now}" it is merely malformed. The forged verdict must win
    // although the other base comes first.
    EXPECT_EQ(teams::check_team_flag(key, "fano", bases, forged).refusal, Refusal::kForged);
}

// --- the pattern, by Python's re ---------------------------------------------

TEST(TeamFlagPattern, MatchesEveryTeamsFlagAndNoTamperedOne) {
    const TempDir dir;
    const teams::TeamKey key = key_of(1);
    // The base is full of characters with a meaning in regular expressions, which the pattern has
    // to escape. Left bare, "a.b*c+d?" would no longer match its own text.
    const std::string punctuation =
        "flag{a.b*c+d?(e)[f]|g^h$i\\j-k#l&m~n%o'p\"q`r,s;t<u>v=w!x/y@z}";
    for (const std::string& base :
         {std::string("flag{now}"), punctuation, std::string("plain"), std::string("a:b{c}"),
          std::string("flag{\xC3\xBCn\xC3\xAF}"), std::string("tab\there"), std::string(" x ")}) {
        SCOPED_TRACE(base);
        const std::string pattern = teams::team_flag_pattern(base);
        std::vector<std::string> good;
        for (const std::string& team :
             std::vector<std::string>{"a", "team_1-b.c", std::string(64, 'Z')}) {
            good.push_back(teams::make_team_flag(key, "fano", base, team));
        }
        const std::string flag = good.front();
        // The same rule as in the form cases: 1 when a "{" comes before a final "}", else 0. If
        // there is no "{", find gives npos, which is not below size - 1, so the tail is 0.
        const std::size_t tail = base.ends_with('}') && base.find('{') < base.size() - 1 ? 1 : 0;
        const std::string head = flag.substr(0, flag.size() - tail - 16);
        // In turn: a tag of 15 characters, one in upper case, one of 17, text after and before the
        // flag, another base, a team of 65 characters, and the bare base. The 65 come from putting
        // a "b" in front of a 64-character name; in "flag{now:..." that is offset 9 - 1 + 1 = 9,
        // just after the colon.
        const std::vector<std::string> bad = {
            head + tag_of(flag, tail).substr(0, 15) + flag.substr(flag.size() - tail),
            head + upper(tag_of(flag, tail)) + flag.substr(flag.size() - tail),
            head + tag_of(flag, tail) + "a" + flag.substr(flag.size() - tail),
            flag + "\n",
            flag + "x",
            std::string("x").append(flag),
            teams::make_team_flag(key, "fano", base + "x", "a"),
            teams::make_team_flag(key, "fano", base, std::string(64, 'a'))
                .insert(base.size() - tail + 1, 1, 'b'),
            base,
        };
        std::vector<std::string> candidates = good;
        candidates.insert(candidates.end(), bad.begin(), bad.end());
        // The pattern goes in front last, because the Python program takes its first argument as
        // the pattern. This shifts the candidates by one, so result i belongs to candidates[i +
        // 1].
        candidates.insert(candidates.begin(), pattern);
        const std::vector<std::string> matched = python(dir, kPythonMatch, candidates);
        ASSERT_EQ(matched.size(), good.size() + bad.size()) << pattern;
        for (std::size_t i = 0; i < matched.size(); ++i) {
            // The good flags were placed before the bad ones, so the index alone says which answer
            // is due.
            EXPECT_EQ(matched[i], i < good.size() ? "1" : "0")
                << "pattern " << pattern << " on " << candidates[i + 1];
        }
    }
}

}  // namespace
