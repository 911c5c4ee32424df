// What the team library's tests and the tool's team tests share: keys made
// from a seed, the tampered team flags, and the Python programs that check
// the library from outside (python3-cryptography signs GZCTF tokens, re
// matches the pattern).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "teams/teams.h"

// 32 key bytes from a seed: seed, seed + 1, ...
std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed);
teams::TeamKey key_of(std::uint8_t seed);

std::vector<std::string> lines_of(const std::string& text);

// Runs a Python program in `dir` and returns its lines, failing the test
// when it fails.
std::vector<std::string> python(const TempDir& dir, const char* program,
                                const std::vector<std::string>& args);

// A GZCTF game: its public key in base64, and each team's token, signed by
// python3-cryptography with a private key of 32 bytes of `seed`.
struct Game {
    std::string public_key;
    std::vector<std::string> tokens;
};
Game game(const TempDir& dir, int seed, const std::vector<std::string>& teams);

// argv: the pattern, then candidates; prints 1 or 0 for each, as
// re.fullmatch() takes it.
extern const char* const kPythonMatch;

// The tag of a team flag: the 16 characters before the base's tail.
std::string tag_of(const std::string& flag, std::size_t tail);
std::string upper(std::string text);

// Team flags of the base flag "flag{now}" made with key_of(1) for the
// challenge "fano", each tampered with, and why each is refused.
struct Tampered {
    std::string name;
    std::string flag;
    teams::Refusal refusal;
};
std::vector<Tampered> tampered_flags();
