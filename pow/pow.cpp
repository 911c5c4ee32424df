#include "pow.h"

#include <gmp.h>

#include <charconv>
#include <cstdint>

#include <sys/random.h>

namespace proof_of_work {
namespace {

constexpr std::string_view kPrefix = "fano-pow.";
constexpr std::size_t kStartDigits = 32;

// A GMP integer that frees itself.
class Integer {
public:
    Integer() { mpz_init(value_); }
    ~Integer() { mpz_clear(value_); }
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
    mpz_ptr get() { return value_; }
    mpz_srcptr get() const { return value_; }

private:
    mpz_t value_;
};

bool is_hex(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'a' && c <= 'f';
        if (!digit && !letter) return false;
    }
    return true;
}

// Parses lower-case hexadecimal without a sign or prefix.
bool parse_hex(std::string_view text, Integer& into) {
    return is_hex(text) && mpz_set_str(into.get(), std::string(text).c_str(), 16) == 0;
}

std::string to_hex(const Integer& value) {
    std::string text(mpz_sizeinbase(value.get(), 16) + 2, '\0');
    mpz_get_str(text.data(), 16, value.get());
    text.resize(text.find('\0'));
    return text;
}

struct Challenge {
    unsigned difficulty = 0;
    Integer start;
};

// "fano-pow.D.X" read into `challenge`; false when it is no challenge.
bool parse_challenge(std::string_view text, Challenge& challenge) {
    if (!text.starts_with(kPrefix)) return false;
    text.remove_prefix(kPrefix.size());
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || text[0] == '0') return false;
    const std::string_view digits = text.substr(0, dot);
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), challenge.difficulty);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    if (challenge.difficulty < 1 || challenge.difficulty > kMaxDifficulty) return false;
    const std::string_view start = text.substr(dot + 1);
    return start.size() == kStartDigits && parse_hex(start, challenge.start);
}

// p = 2^1279 - 1, and (p + 1) / 4 = 2^1277.
constexpr unsigned kBits = 1279;

void modulus(Integer& p) {
    mpz_ui_pow_ui(p.get(), 2, kBits);
    mpz_sub_ui(p.get(), p.get(), 1);
}

// `into` = `square` mod p without a division: as 2^1279 = 1 mod p, the
// bits above 1279 fold onto the ones below, and what is left is under 2p
// (a square of a number up to p is under 2^2558), so one or two
// subtractions finish it. The check is all squarings, and this makes each
// one cheaper for every wrong answer a crowd sends.
void reduce(Integer& into, const Integer& square, Integer& high, const Integer& p) {
    mpz_tdiv_q_2exp(high.get(), square.get(), kBits);
    mpz_tdiv_r_2exp(into.get(), square.get(), kBits);
    mpz_add(into.get(), into.get(), high.get());
    while (mpz_cmp(into.get(), p.get()) >= 0) mpz_sub(into.get(), into.get(), p.get());
}

}  // namespace

std::optional<std::string> make_challenge(unsigned difficulty) {
    if (difficulty < 1 || difficulty > kMaxDifficulty) return std::nullopt;
    unsigned char bytes[kStartDigits / 2];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    std::string text = std::string(kPrefix) + std::to_string(difficulty) + ".";
    constexpr char kDigits[] = "0123456789abcdef";
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::optional<std::string> solve(std::string_view text) {
    Challenge challenge;
    if (!parse_challenge(text, challenge)) return std::nullopt;
    Integer p, exponent, y;
    modulus(p);
    mpz_ui_pow_ui(exponent.get(), 2, 1277);
    mpz_set(y.get(), challenge.start.get());
    for (unsigned step = 0; step < challenge.difficulty; ++step) {
        mpz_combit(y.get(), 0);  // XOR 1
        mpz_powm(y.get(), y.get(), exponent.get(), p.get());
    }
    return to_hex(y);
}

bool verify(std::string_view text, std::string_view solution) {
    Challenge challenge;
    Integer p, z, other;
    if (!parse_challenge(text, challenge) || solution.size() > kMaxSolution ||
        !parse_hex(solution, z)) {
        return false;
    }
    modulus(p);
    if (mpz_cmp(z.get(), p.get()) >= 0) return false;
    Integer square, high;
    for (unsigned step = 0; step < challenge.difficulty; ++step) {
        mpz_mul(square.get(), z.get(), z.get());
        reduce(z, square, high, p);
        mpz_combit(z.get(), 0);
    }
    mpz_sub(other.get(), p.get(), challenge.start.get());
    return mpz_cmp(z.get(), challenge.start.get()) == 0 || mpz_cmp(z.get(), other.get()) == 0;
}

}  // namespace proof_of_work
