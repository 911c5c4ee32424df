// fano's team commands as processes: `ticket`, `team-flag` (a team's flag,
// --check, its batch form, --regex), `reply --team` and `gzctf-token`, with
// what they print and their statuses, as scripts rely on them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "challenge.h"
#include "process.h"
#include "team_fixtures.h"
#include "teams/teams.h"

namespace {

using teams::Refusal;

// Printable, so that a message quoting it would be seen.
const std::string kShortKey = "SHORT-SECRET-SHORT-SECRET-SHORT";

// An event's files: the team key (key_of(1)'s bytes), another key, a short
// one, the current and the previous base flag, and a flag file without a
// line end.
struct Event {
    // Declared ahead of the constructor body that fills it, so it exists by the first write. The
    // tests hold a const Event and still add files through it. One Event is built per test, so no
    // test sees another's files.
    TempDir dir;
    Event() {
        // The first key is the one key_of(1) returns, which lets a test compute with the library
        // what the process should print. The pair holds an int, hence the cast to the seed's type
        // below.
        for (const auto& [name, seed] : {std::pair{"team.key", 1}, std::pair{"other.key", 2}}) {
            const auto bytes = key_bytes(static_cast<std::uint8_t>(seed));
            dir.write(name, std::string(bytes.begin(), bytes.end()));
        }
        // 31 bytes, one below the 32 a team key needs, so the refusal is tested right at its
        // limit.
        dir.write("short.key", kShortKey);
        // The line end is in the file but not in the base flag: expected flags are made from
        // "flag{now}" alone. "plain" below has neither line end nor braces, and covers the other
        // form of both.
        dir.write("flag", "flag{now}\n");
        dir.write("old", "flag{before}\n");
        dir.write("plain", "plainflag");
        dir.write("empty", "");
    }
};

// Runs the binary to its end in the event's directory, so the bare file names in args resolve
// there and messages quote them without a path. The args leave out the program's name, which is
// put in front here.
Outcome fano(const Event& event, const std::vector<std::string>& args,
             std::string_view input = {}) {
    std::vector<std::string> argv = {FANO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, event.dir.path(), input);
}

// What a command refuses: its status, nothing on standard output, and on
// standard error why (in one line, CLI11's usage errors aside) and never a
// key's bytes.
struct Refused {
    // Also the suffix of the generated test's name, so it must be unique across all four tables
    // and hold letters, digits and underscores only, as GoogleTest requires.
    const char* name;
    std::vector<std::string> args;
    // Differs by command: ticket and reply give 1 for their own refusals and CLI11's 106 or 107
    // for usage errors, while team-flag and gzctf-token give 2 for both kinds.
    int status;
    // Must not be empty: an empty string is found in any output, and the row would then check
    // nothing about the reason.
    std::string reason;  // a part of the one line on standard error
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures, where
// it would otherwise dump the struct's bytes.
void PrintTo(const Refused& row, std::ostream* os) { *os << row.name; }

// --- ticket ------------------------------------------------------------------

TEST(TicketTool, PrintsTheFilesTeamsThenTheArguments) {
    const Event event;
    // One list with each irregularity: an empty line, blanks around an id, a CR before the line
    // end, a line of only a tab, and a last line without a line end. Three ids must come out of
    // it.
    event.dir.write("teams.txt", "beta\n\n  gamma \r\n\t\ndelta");
    const Outcome outcome =
        fano(event, {"ticket", "--team-key", "team.key", "--teams", "teams.txt", "alpha", "beta"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const teams::TeamKey key = key_of(1);
    // File order first, then argument order. "beta" is in both places and is printed twice, so
    // duplicates are kept.
    const std::vector<std::string> order = {"beta", "gamma", "delta", "alpha", "beta"};
    const std::vector<std::string> lines = lines_of(outcome.out);
    // Has to be an ASSERT, since the loop indexes lines by order's size.
    ASSERT_EQ(lines.size(), order.size()) << outcome.out;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Comparing whole tickets works because make_ticket gives the same text for the same key,
        // challenge and team.
        EXPECT_EQ(lines[i], teams::make_ticket(key, "fano", order[i]));
        EXPECT_EQ(teams::check_ticket(key, "fano", lines[i]).team, order[i]);
    }
}

TEST(TicketTool, BindsTheChallengesName) {
    const Event event;
    const Outcome outcome =
        fano(event, {"ticket", "--team-key", "team.key", "--challenge", "web-2", "alpha"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const teams::TeamKey key = key_of(1);
    EXPECT_EQ(outcome.out, teams::make_ticket(key, "web-2", "alpha") + "\n");
    // "fano" is the name used when --challenge is absent. The ticket for "web-2" is well formed,
    // so under that name it is refused as forged and not as malformed.
    EXPECT_EQ(teams::check_ticket(key, "fano", lines_of(outcome.out)[0]).refusal, Refusal::kForged);
}

TEST(TicketTool, AnEmptyTeamListPrintsNothing) {
    const Event event;
    // Only blank lines, so the list is given but yields no id. That is a success with no output,
    // unlike the ticket_no_team row below, where neither a list nor an argument is given and the
    // status is 1.
    event.dir.write("teams.txt", "\n \n");
    const Outcome outcome =
        fano(event, {"ticket", "--team-key", "team.key", "--teams", "teams.txt"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

const Refused kTicketRefusals[] = {
    {"ticket_bad_team_argument",
     {"ticket", "--team-key", "team.key", "alpha", "a b"},
     1,
     "the team id in argument 2 holds the byte 0x20 at offset 1"},
    {"ticket_bad_team_in_the_file",
     {"ticket", "--team-key", "team.key", "--teams", "bad-teams.txt", "alpha"},
     1,
     "the team id on line 3 of bad-teams.txt is 65 characters long"},
    {"ticket_short_key",
     {"ticket", "--team-key", "short.key", "alpha"},
     1,
     "the team key short.key is 31 bytes; a team key needs at least 32"},
    {"ticket_missing_key",
     {"ticket", "--team-key", "absent.key", "alpha"},
     1,
     "cannot open the team key absent.key: No such file or directory"},
    {"ticket_key_is_a_directory",
     {"ticket", "--team-key", ".", "alpha"},
     1,
     "the team key . is not a regular file"},
    {"ticket_no_team", {"ticket", "--team-key", "team.key"}, 1, "no team ids"},
    {"ticket_missing_team_list",
     {"ticket", "--team-key", "team.key", "--teams", "absent.txt"},
     1,
     "cannot open team list absent.txt"},
    {"ticket_bad_challenge_name",
     {"ticket", "--team-key", "team.key", "--challenge", "we b", "alpha"},
     1,
     "the challenge name holds the byte 0x20"},
    {"ticket_no_key_option", {"ticket", "alpha"}, 106, "--team-key is required"},
};

// --- team-flag ---------------------------------------------------------------

const std::vector<std::string> kTeamFlag = {"team-flag", "--team-key", "team.key", "--flag",
                                            "flag"};

// The shared options come first, so the file "flag" is the first base and a "--flag" in more adds
// a later one. Tests of the first base's role rely on this order.
std::vector<std::string> team_flag_args(std::vector<std::string> more) {
    std::vector<std::string> args = kTeamFlag;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(TeamFlagTool, PrintsTheTeamsFlagForTheFirstBase) {
    const Event event;
    const teams::TeamKey key = key_of(1);
    // Each --flag takes one value, so "alpha" after "old" is still read as the TEAM. The expected
    // flag is built on flag{now}, showing that the second base has no part in minting.
    const Outcome braced = fano(event, team_flag_args({"--flag", "old", "alpha"}));
    EXPECT_EQ(braced.status, 0) << braced.err;
    EXPECT_EQ(braced.out, teams::make_team_flag(key, "fano", "flag{now}", "alpha") + "\n");
    // Checks the layout without the library's help: with braces the team goes inside them, and for
    // "plainflag" below it is simply appended after a colon.
    EXPECT_TRUE(braced.out.starts_with("flag{now:alpha:")) << braced.out;
    const Outcome plain = fano(
        event, {"team-flag", "--team-key", "team.key", "--flag", "plain", "--challenge", "w", "b"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, teams::make_team_flag(key, "w", "plainflag", "b") + "\n");
    EXPECT_TRUE(plain.out.starts_with("plainflag:b:")) << plain.out;
}

// A flag that fails the check is an answer, not an error: the verdict goes to standard output with
// status 1 and standard error stays empty. Status 2 is left for the refusals in kTeamFlagRefusals,
// so a script can tell a bad flag from a bad call.
TEST(TeamFlagTool, CheckRefusesEveryTamperedFlag) {
    const Event event;
    for (const Tampered& c : tampered_flags()) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = fano(event, team_flag_args({"--check", c.flag}));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        // A single check writes "invalid: " with a colon. The batch form writes "invalid " without
        // one, so a script cannot parse both alike.
        EXPECT_EQ(outcome.out, "invalid: " + std::string(teams::refusal_word(c.refusal)) + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(TeamFlagTool, CheckNamesTheTeamForTheCurrentOrAPreviousBase) {
    const Event event;
    const teams::TeamKey key = key_of(1);
    const std::string current = teams::make_team_flag(key, "fano", "flag{now}", "alpha");
    const std::string previous = teams::make_team_flag(key, "fano", "flag{before}", "beta");
    // Blanks around a flag are ignored. A flag made from the previous base is malformed, not
    // forged, while only the current base is given, because its text does not fit that base at
    // all. Adding "--flag old" makes it valid and leaves the current base's flag valid.
    const struct {
        std::string flag;
        std::vector<std::string> more;
        int status;
        std::string out;
    } rows[] = {
        {current, {}, 0, "alpha\n"},
        {" " + current + "\t", {}, 0, "alpha\n"},
        {previous, {}, 1, "invalid: malformed\n"},
        {previous, {"--flag", "old"}, 0, "beta\n"},
        {current, {"--flag", "old"}, 0, "alpha\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flag);
        // A copy, since the rows are const and --check is appended to it.
        std::vector<std::string> args = row.more;
        args.insert(args.end(), {"--check", row.flag});
        const Outcome outcome = fano(event, team_flag_args(args));
        EXPECT_EQ(outcome.status, row.status) << outcome.err;
        EXPECT_EQ(outcome.out, row.out);
    }
}

TEST(TeamFlagTool, BatchWritesOneVerdictAnInputLine) {
    const Event event;
    const teams::TeamKey key = key_of(1);
    const std::string alpha = teams::make_team_flag(key, "fano", "flag{now}", "alpha");
    const std::string beta = teams::make_team_flag(key, "fano", "flag{before}", "beta");
    // The tag minted for alpha placed behind beta's name: the form is right and the tag is wrong,
    // so this must come out as forged.
    const std::string forged = "flag{now:beta:" + tag_of(alpha, 1) + "}";
    // Seven input lines, seven verdicts. The empty line gets one too, as malformed, whereas a team
    // list skips it: dropping it would shift later verdicts against their input lines. The
    // 70000-byte line must yield a single verdict and leave the line after it intact.
    std::string input = alpha + "\n" + "  " + beta + " \r\n" + "\n" + "garbage\n" + forged + "\n" +
                        std::string(70000, 'x') + "\n" + alpha;  // the last without a line end
    const Outcome outcome = fano(event, team_flag_args({"--flag", "old", "--check", "-"}), input);
    // Bad flags in a batch do not change the status, which stays 0; the verdicts are in the lines.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "valid alpha\nvalid beta\ninvalid malformed\ninvalid malformed\ninvalid forged\n"
              "invalid malformed\nvalid alpha\n");
    EXPECT_EQ(outcome.err, "");
}

// A caller may keep one checker running and wait for each answer before sending more. Verdicts
// held in an output buffer until exit would leave both sides waiting.
TEST(TeamFlagTool, BatchAnswersEachLineBeforeTheNextComes) {
    const Event event;
    const std::string alpha = teams::make_team_flag(key_of(1), "fano", "flag{now}", "alpha");
    std::vector<std::string> argv = {FANO_BINARY};
    const std::vector<std::string> args = team_flag_args({"--check", "-"});
    // Builds the command line itself because fano() returns only after the process has ended, and
    // this test talks to it while it runs.
    argv.insert(argv.end(), args.begin(), args.end());
    Process checker(argv, event.dir.path());
    checker.send(alpha + "\n");
    EXPECT_EQ(checker.read_until("\n"), "valid alpha\n");
    checker.send("nonsense\n");
    // read_until returns everything read since the start, so the first verdict is expected again
    // here.
    EXPECT_EQ(checker.read_until("invalid malformed\n"), "valid alpha\ninvalid malformed\n");
    // End of input is what ends a batch. It has to come before finish(), as the checker otherwise
    // goes on waiting for a line.
    checker.close_input();
    checker.finish();
    EXPECT_TRUE(checker.exited());
    EXPECT_EQ(checker.exit_status(), 0);
}

TEST(TeamFlagTool, RegexIsTheLibrarysAndMatchesWhatFanoMints) {
    const Event event;
    // No --team-key here: the pattern depends on the base flag alone.
    const Outcome regex = fano(event, {"team-flag", "--flag", "flag", "--regex"});
    ASSERT_EQ(regex.status, 0) << regex.err;
    EXPECT_EQ(regex.out, teams::team_flag_pattern("flag{now}") + "\n");
    // The id holds a dot and a hyphen, which have meanings of their own in a regular expression,
    // so the pattern must allow them as plain characters.
    const std::string minted = fano(event, team_flag_args({"x.y-z"})).out;
    // With empty output, size() - 1 below would wrap around.
    ASSERT_FALSE(minted.empty());
    // The pattern goes first, then the texts to match against it, both without the line end the
    // tool prints. The minted flag comes right after the pattern and is the only text expected to
    // match.
    std::vector<std::string> candidates = {regex.out.substr(0, regex.out.size() - 1),
                                           minted.substr(0, minted.size() - 1)};
    for (const Tampered& c : tampered_flags()) {
        // Only the form is the pattern's: forgeries of the right form match.
        if (c.refusal == Refusal::kMalformed) candidates.push_back(c.flag);
    }
    const std::vector<std::string> matched = python(event.dir, kPythonMatch, candidates);
    // One answer per text and none for the pattern, so matched[i] belongs to candidates[i + 1].
    ASSERT_EQ(matched.size(), candidates.size() - 1);
    EXPECT_EQ(matched[0], "1");
    for (std::size_t i = 1; i < matched.size(); ++i) {
        EXPECT_EQ(matched[i], "0") << candidates[i + 1];
    }
}

// Status 2 throughout, CLI11's usage errors included, to keep 1 for the verdict on a flag. An
// empty TEAM or --challenge counts as given and is refused as empty; it is not taken for an absent
// one. The short key is refused even with "--check -", before any verdict is written.
const Refused kTeamFlagRefusals[] = {
    {"team_flag_no_flag_option",
     {"team-flag", "--team-key", "team.key", "alpha"},
     2,
     "--flag is required"},
    {"team_flag_missing_flag_file",
     {"team-flag", "--team-key", "team.key", "--flag", "absent", "alpha"},
     2,
     "cannot open flag absent"},
    {"team_flag_empty_flag_file",
     {"team-flag", "--team-key", "team.key", "--flag", "empty", "--check", "x"},
     2,
     "the flag in empty is empty"},
    {"team_flag_no_key_for_a_team",
     {"team-flag", "--flag", "flag", "alpha"},
     2,
     "--team-key FILE is needed"},
    {"team_flag_no_key_for_a_check",
     {"team-flag", "--flag", "flag", "--check", "x"},
     2,
     "--team-key FILE is needed"},
    {"team_flag_short_key",
     {"team-flag", "--team-key", "short.key", "--flag", "flag", "--check", "-"},
     2,
     "the team key short.key is 31 bytes"},
    {"team_flag_missing_key",
     {"team-flag", "--team-key", "absent", "--flag", "flag", "alpha"},
     2,
     "cannot open the team key absent"},
    {"team_flag_nothing_asked",
     {"team-flag", "--team-key", "team.key", "--flag", "flag"},
     2,
     "give a TEAM, --check or --regex"},
    {"team_flag_team_and_check",
     {"team-flag", "--team-key", "team.key", "--flag", "flag", "--check", "x", "alpha"},
     2,
     "excludes"},
    {"team_flag_regex_and_check",
     {"team-flag", "--flag", "flag", "--check", "x", "--regex"},
     2,
     "excludes"},
    {"team_flag_regex_of_two_flags",
     {"team-flag", "--flag", "flag", "--flag", "old", "--regex"},
     2,
     "--regex takes one --flag"},
    {"team_flag_bad_team",
     {"team-flag", "--team-key", "team.key", "--flag", "flag", "al:pha"},
     2,
     "the team id holds the byte 0x3A"},
    {"team_flag_empty_team",
     {"team-flag", "--team-key", "team.key", "--flag", "flag", ""},
     2,
     "the team id is empty"},
    {"team_flag_bad_challenge",
     {"team-flag", "--team-key", "team.key", "--flag", "flag", "--challenge", "", "alpha"},
     2,
     "the challenge name is empty"},
    {"team_flag_unknown_option",
     {"team-flag", "--team-key", "team.key", "--flag", "flag", "--bogus", "alpha"},
     2,
     "not expected"},
};

// --- reply --team ------------------------------------------------------------

TEST(ReplyTool, ATeamGetsItsFlagInThePlaceOfTheFlagsText) {
    const Event event;
    const teams::TeamKey key = key_of(1);
    const std::string prompt(challenge::kPrompt);
    // With --team, only the flag's text in the file is replaced and the rest of the file is sent
    // as it is. So "flag" gives two line ends, its own and the challenge's, and "plain" gives one.
    // Without --team the file's text goes out unchanged.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        // The flag file's own line end stays, then the challenge's.
        {"line_end_kept",
         {"reply", "--solved-with", "flag", "--team-key", "team.key", "--team", "alpha"},
         prompt + teams::make_team_flag(key, "fano", "flag{now}", "alpha") + "\n\n"},
        {"no_line_end",
         {"reply", "--solved-with", "plain", "--team-key", "team.key", "--team", "alpha"},
         prompt + teams::make_team_flag(key, "fano", "plainflag", "alpha") + "\n"},
        {"named_challenge",
         {"reply", "--solved-with", "flag", "--team-key", "team.key", "--team", "b", "--challenge",
          "web"},
         prompt + teams::make_team_flag(key, "web", "flag{now}", "b") + "\n\n"},
        {"no_team_as_before", {"reply", "--solved-with", "flag"}, prompt + "flag{now}\n\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = fano(event, row.args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, row.out);
    }
}

// Status 107 is CLI11's code for an option given without another it needs; --team needs both
// --team-key and --solved-with. An empty --team must be refused and not ignored, since a reply
// without a team carries the base flag itself.
const Refused kReplyRefusals[] = {
    {"reply_team_without_key",
     {"reply", "--solved-with", "flag", "--team", "a"},
     107,
     "--team-key"},
    {"reply_team_without_flag",
     {"reply", "--team-key", "team.key", "--team", "a"},
     107,
     "--solved-with"},
    {"reply_refused_flag_file",
     {"reply", "--solved-with", "empty", "--team-key", "team.key", "--team", "a"},
     1,
     "the flag in empty is empty"},
    {"reply_short_key",
     {"reply", "--solved-with", "flag", "--team-key", "short.key", "--team", "a"},
     1,
     "is 31 bytes"},
    {"reply_empty_team",
     {"reply", "--solved-with", "flag", "--team-key", "team.key", "--team", ""},
     1,
     "the team id is empty"},
    {"reply_bad_team",
     {"reply", "--solved-with", "flag", "--team-key", "team.key", "--team", "a b"},
     1,
     "the team id holds the byte 0x20"},
};

// --- gzctf-token -------------------------------------------------------------

TEST(GzctfTokenTool, ChecksTokensOfAnIndependentSigner) {
    const Event event;
    // The seeds 5 and 6 give two games with different keys. Tokens come back in the order of the
    // ids, so tokens[0] is for team 42 in both.
    const Game ours = game(event.dir, 5, {"42", "7"});
    const Game theirs = game(event.dir, 6, {"42"});
    // Guards the indexing of tokens below.
    ASSERT_EQ(ours.tokens.size(), 2u);
    ASSERT_EQ(theirs.tokens.size(), 1u);
    // The added line end must not spoil the key, as a file written by hand or by echo has one.
    event.dir.write("game.pub", ours.public_key + "\n");
    const std::string token = ours.tokens[0];
    // A token starts with the team id and a colon. For another_team_id, substr(2) drops "42" and
    // "7" takes its place, leaving 42's signature on 7's token: forged. A signature cut by six
    // characters no longer has the right form, so it is malformed.
    const struct {
        const char* name;
        std::string token;
        int status;
        std::string out;
    } rows[] = {
        {"right_key", token, 0, "42\n"},
        {"another_team", ours.tokens[1], 0, "7\n"},
        {"another_key", theirs.tokens[0], 1, "invalid: forged\n"},
        {"another_team_id", std::string("7").append(token.substr(2)), 1, "invalid: forged\n"},
        {"truncated_signature", token.substr(0, token.size() - 6), 1, "invalid: malformed\n"},
        {"garbage", "hello", 1, "invalid: malformed\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = fano(event, {"gzctf-token", "--public-key", "game.pub", row.token});
        EXPECT_EQ(outcome.status, row.status) << outcome.err;
        EXPECT_EQ(outcome.out, row.out);
    }
}

// In gzctf_no_token the key file is not a valid key either, but the missing token is what gets
// reported: the command line is judged before the file is read.
const Refused kGzctfRefusals[] = {
    {"gzctf_missing_key_file",
     {"gzctf-token", "--public-key", "absent", "1:x"},
     2,
     "cannot open the GZCTF public key absent"},
    {"gzctf_not_a_key",
     {"gzctf-token", "--public-key", "flag", "1:x"},
     2,
     "the GZCTF public key flag is not the base64 of a 32-byte Ed25519 key"},
    {"gzctf_no_token", {"gzctf-token", "--public-key", "flag"}, 2, "token is required"},
    {"gzctf_no_key", {"gzctf-token", "1:x"}, 2, "--public-key is required"},
};

// Every command's refusals, in one table: the files they name are the
// Event's, and bad-teams.txt, whose third line is 65 characters.
std::vector<Refused> all_refusals() {
    std::vector<Refused> rows;
    using Table = std::span<const Refused>;
    // The tables are arrays of different lengths and so of different types. As spans they share
    // one type and fit in a single initializer list.
    for (const Table table : {Table(kTicketRefusals), Table(kTeamFlagRefusals),
                              Table(kReplyRefusals), Table(kGzctfRefusals)}) {
        rows.insert(rows.end(), table.begin(), table.end());
    }
    return rows;
}

// Empty, as it only carries the parameter: each row becomes a test with its own name and its own
// Event.
class TeamToolRefuses : public testing::TestWithParam<Refused> {};

TEST_P(TeamToolRefuses, WithItsStatusAndWhy) {
    const Refused& c = GetParam();
    const Event event;
    // Written for each row, though only ticket_bad_team_in_the_file names it, so that the rows
    // need no setup of their own.
    event.dir.write("bad-teams.txt", "alpha\n\n" + std::string(65, 'x') + "\n");
    const Outcome outcome = fano(event, c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // A script that captures standard output must not take part of an answer, or an error message,
    // for a result.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    // Part of kShortKey's text, so a message that quotes the short key's contents fails here.
    EXPECT_EQ(outcome.err.find("SECRET"), std::string::npos) << outcome.err;
    // CLI11 adds this hint on a line of its own, so its usage errors are let off. For the others
    // the first line end must be the last character. Empty output would pass this comparison, with
    // both sides at npos, but the search for the reason above already fails on it.
    if (outcome.err.find("Run with --help") == std::string::npos) {
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
}

// ValuesIn copies the rows, so the temporary vector may go away. The lambda replaces GoogleTest's
// numbered suffixes with the row's name, which lets a single refusal be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, TeamToolRefuses, testing::ValuesIn(all_refusals()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
