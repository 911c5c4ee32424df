// The proof of work: solving, checking, and what the check refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pow/pow.h"
#include "random_corpus.h"

namespace {

using proof_of_work::make_challenge;
using proof_of_work::solve;
using proof_of_work::verify;

// Both challenges have difficulty 3 and differ only in their hex digits, the second being the
// first reversed, so a swapped solution can fail on those digits alone.
const std::string kChallenge = "fano-pow.3.00112233445566778899aabbccddeeff";
const std::string kOther = "fano-pow.3.ffeeddccbbaa99887766554433221100";

TEST(ProofOfWork, MadeChallengesAreFreshAndSolvable) {
    const std::string first = make_challenge(2).value();
    const std::string second = make_challenge(2).value();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("fano-pow.2."));
    EXPECT_TRUE(verify(first, solve(first).value()));
    // Zero and one past kMaxDifficulty sit just outside the range, and both must give no value.
    EXPECT_FALSE(make_challenge(0).has_value());
    EXPECT_FALSE(make_challenge(proof_of_work::kMaxDifficulty + 1).has_value());
}

TEST(ProofOfWork, TheCheckRefusesAllButTheSolution) {
    const std::string right = solve(kChallenge).value();
    std::string off_by_one = right;
    // A final '0' becomes '1' and anything else becomes '0', so the text surely changes yet keeps
    // its length and stays hex.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    // The prime is 2^1279 - 1: the leading 7 gives 3 bits and 319 f digits give 1276, which makes
    // 320 digits. A string of 321 is therefore one digit too long. Each row's `why` is printed
    // when it fails.
    const struct {
        const char* why;
        std::string challenge;
        std::string solution;
        bool accepted;
    } cases[] = {
        {"the solution", kChallenge, right, true},
        {"one digit off", kChallenge, off_by_one, false},
        {"truncated", kChallenge, right.substr(0, right.size() - 1), false},
        {"another challenge's solution", kChallenge, solve(kOther).value(), false},
        {"the solution of an easier chain", kChallenge,
         solve("fano-pow.2.00112233445566778899aabbccddeeff").value(), false},
        {"garbage", kChallenge, "not hex at all", false},
        {"upper-case digits", kChallenge, "ABC", false},
        {"a sign", kChallenge, "-" + right, false},
        {"an empty line", kChallenge, "", false},
        {"longer than any solution", kChallenge, std::string(321, '1'), false},
        {"the prime itself", kChallenge, "7" + std::string(319, 'f'), false},
        {"a malformed challenge", "fano-pow.3.0011", right, false},
        {"a difficulty of zero", "fano-pow.0.00112233445566778899aabbccddeeff", "112233", false},
        {"a leading zero in the difficulty", "fano-pow.03.00112233445566778899aabbccddeeff", right,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(c.challenge, c.solution), c.accepted) << c.why;
    }
}

// The check folds each square onto 1279 bits rather than dividing: random
// starts at random difficulties walk it through values all over [0, p],
// and the solution must pass, a solution one off must not.
TEST(ProofOfWork, RandomChallengesCheckAsTheirSolutionsSay) {
    const std::uint64_t seed = test_seed();
    // Failures in this scope carry the seed's hint, without which a random case could not be
    // repeated.
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    constexpr char kDigits[] = "0123456789abcdef";
    for (int round = 0; round < 40; ++round) {
        // The remainder is 0 to 59, so the difficulty runs from 1 to 60 and never hits the refused
        // zero.
        std::string challenge = "fano-pow." + std::to_string(1 + random() % 60) + ".";
        for (int digit = 0; digit < 32; ++digit) challenge += kDigits[random() % 16];
        const std::string solution = solve(challenge).value();
        EXPECT_TRUE(verify(challenge, solution)) << challenge;
        std::string off = solution;
        // Steps the last digit by one without a carry: '3' becomes '4', while 'f' has no successor
        // and drops to 'e'. After '9' comes ':' in ASCII, which the next line turns into 'a'.
        off.back() = off.back() == 'f' ? 'e' : static_cast<char>(off.back() + 1);
        if (off.back() == ':') off.back() = 'a';
        EXPECT_FALSE(verify(challenge, off)) << challenge;
    }
}

TEST(ProofOfWork, SolvingRefusesWhatIsNoChallenge) {
    // The last three texts each spoil one part of a well-formed challenge: a difficulty that is no
    // number, upper-case digits, and a difficulty of 1001.
    for (const char* text :
         {"", "fano-pow.", "fano-pow.1.", "fano-pow.x.00112233445566778899aabbccddeeff",
          "fano-pow.1.00112233445566778899AABBCCDDEEFF",
          "fano-pow.1001.00112233445566778899aabbccddeeff"}) {
        EXPECT_FALSE(solve(text).has_value()) << text;
    }
}

}  // namespace
