// A proof of work the service can ask for before it starts the challenge.
//
// The puzzle is a chain of modular square roots over the Mersenne prime
// p = 2^1279 - 1. A challenge names a difficulty d and a random start x;
// solving it means
//
//     y = x; repeat d times: y = sqrt(y XOR 1) mod p
//
// and each square root is one modular exponentiation, y^((p+1)/4), which
// cannot be spread over cores: d steps cost d exponentiations, one after the
// other. Checking a solution runs the chain backwards, d squarings, which
// is about a thousand times cheaper:
//
//     z = y; repeat d times: z = (z^2 mod p) XOR 1;   accept when z is x or p - x
//
// (For p = 3 mod 4, y^((p+1)/4) is a square root of y or of -y, whichever
// is a square, hence the two answers.)
//
// Texts: a challenge is "fano-pow.D.X" with D in decimal and X, the start,
// as 32 hexadecimal digits (128 random bits); a solution is the final y in
// hexadecimal. Nothing here throws; malformed texts are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proof_of_work {

// The hardest puzzle: checking its solution takes 0.24 ms on the machine
// this was measured on (0.24 µs a step), solving it with `fano pow solve`
// 0.6 s and with the Python solver 5 to 7 s (BENCHMARKS.md). And the
// longest solution text: 1279 bits are 320 hexadecimal digits.
inline constexpr unsigned kMaxDifficulty = 1000;
inline constexpr std::size_t kMaxSolution = 320;

// A fresh challenge of `difficulty` (1 to kMaxDifficulty) steps, its start
// from the system's randomness; nullopt when there is no randomness.
std::optional<std::string> make_challenge(unsigned difficulty);

// The solution of a challenge text; nullopt when the text is no challenge.
std::optional<std::string> solve(std::string_view challenge);

// Whether `solution` solves `challenge`. False for anything malformed:
// another challenge's solution, a truncated one, garbage, an empty line.
bool verify(std::string_view challenge, std::string_view solution);

}  // namespace proof_of_work
