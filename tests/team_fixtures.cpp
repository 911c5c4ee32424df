/*
 * Builds the material that team tests compare against: repeatable keys, GZCTF games signed by an
 * outside program, and a table of altered team flags. Keys and flags derive from fixed seeds, so a
 * row that fails will fail again on the next run. game() goes through python(), which runs the
 * interpreter in the caller's temporary directory and splits its output with lines_of().
 * tampered_flags() mints real flags first, then cuts and recombines their parts.
 */
#include "team_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

using teams::Refusal;

std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes;
    // The cast wraps past 255: seed 250 gives 250 to 255, then 0 to 25.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

teams::TeamKey key_of(std::uint8_t seed) { return teams::TeamKey(key_bytes(seed)); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline drops the line end, so "a\nb\n" gives two lines and no empty third, and empty text
    // gives none.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> python(const TempDir& dir, const char* program,
                                const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = run(argv, dir.path());
    // ASSERT cannot be used in a function that returns a value, so a failed run is only recorded
    // here and its output still returned. Callers must check the number of lines before indexing.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return lines_of(outcome.out);
}

namespace {

// argv: a seed byte for the private key, then team ids. Prints the public
// key in base64, then a token for each team.
const char* const kGzctfSigner = R"(
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
key = Ed25519PrivateKey.from_private_bytes(bytes([int(sys.argv[1])]) * 32)
print(base64.b64encode(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode())
for team in sys.argv[2:]:
    signature = key.sign(b"GZCTF_TEAM_" + team.encode())
    print("%s:%s" % (team, base64.b64encode(signature).decode()))
)";

}  // namespace

Game game(const TempDir& dir, int seed, const std::vector<std::string>& teams) {
    std::vector<std::string> args = {std::to_string(seed)};
    args.insert(args.end(), teams.begin(), teams.end());
    std::vector<std::string> lines = python(dir, kGzctfSigner, args);
    // One line for the key and one for each team: three teams make four lines. On another count
    // the empty Game is returned, which keeps lines[0] from being read out of an empty vector.
    if (lines.size() != teams.size() + 1) return {};
    Game made{lines[0], {}};
    made.tokens.assign(lines.begin() + 1, lines.end());
    return made;
}

const char* const kPythonMatch = R"(
import re, sys
pattern = re.compile(sys.argv[1])
for candidate in sys.argv[2:]:
    print(1 if pattern.fullmatch(candidate) else 0)
)";

// The tag of a team flag: 16 characters before the base's tail.
std::string tag_of(const std::string& flag, std::size_t tail) {
    // The flag must hold at least tail + 16 characters, or the unsigned subtraction wraps and
    // substr throws. For "flag{now:alpha:" + tag + "}", 32 characters with tail 1, the tag starts
    // at 32 - 1 - 16 = 15.
    return flag.substr(flag.size() - tail - 16, 16);
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<Tampered> tampered_flags() {
    const teams::TeamKey key = key_of(1);
    const std::string current = "flag{now}";
    const std::string alpha = teams::make_team_flag(key, "fano", current, "alpha");
    const std::string beta = teams::make_team_flag(key, "fano", current, "beta");
    const std::string old_alpha = teams::make_team_flag(key, "fano", "flag{before}", "alpha");
    const std::string other_key = teams::make_team_flag(key_of(2), "fano", current, "alpha");
    const std::string tag = tag_of(alpha, 1);
    // A row is kForged when its form still fits the base flag but the tag does not belong to that
    // team, key, challenge and base. It is kMalformed when the form itself is broken, before the
    // tag's value matters.
    return {
        {"team_swapped_tag_kept", "flag{now:beta:" + tag + "}", Refusal::kForged},
        {"another_teams_tag", "flag{now:alpha:" + tag_of(beta, 1) + "}", Refusal::kForged},
        {"previous_base_flags_tag", "flag{now:alpha:" + tag_of(old_alpha, 1) + "}",
         Refusal::kForged},
        {"previous_base_flags_flag", old_alpha, Refusal::kMalformed},
        {"another_keys", other_key, Refusal::kForged},
        {"another_challenges", teams::make_team_flag(key, "web", current, "alpha"),
         Refusal::kForged},
        {"tag_truncated", "flag{now:alpha:" + tag.substr(0, 15) + "}", Refusal::kMalformed},
        {"tag_lengthened", "flag{now:alpha:" + tag + "a}", Refusal::kMalformed},
        {"tag_upper_case", "flag{now:alpha:" + upper(tag) + "}", Refusal::kMalformed},
        {"team_upper_case", "flag{now:ALPHA:" + tag + "}", Refusal::kForged},
        {"all_upper_case", upper(alpha), Refusal::kMalformed},
        {"extra_colon_before_team", "flag{now::alpha:" + tag + "}", Refusal::kMalformed},
        {"extra_colon_before_tag", "flag{now:alpha::" + tag + "}", Refusal::kMalformed},
        {"extra_colon_at_the_end", "flag{now:alpha:" + tag + ":}", Refusal::kMalformed},
        {"extra_field", "flag{now:x:alpha:" + tag + "}", Refusal::kMalformed},
        {"closing_brace_dropped", alpha.substr(0, alpha.size() - 1), Refusal::kMalformed},
        {"text_after", alpha + "x", Refusal::kMalformed},
        {"no_team", "flag{now:" + tag + "}", Refusal::kMalformed},
        {"the_base_flag", current, Refusal::kMalformed},
        {"empty", "", Refusal::kMalformed},
    };
}
