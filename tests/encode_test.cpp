// The encoder and the bit-text packing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fano/fano.h"
#include "random_corpus.h"
#include "reference.h"

namespace {

// The message built the plain way: the codes one after another, packed with
// zero padding.
std::string zero_padded_message(const Fano& table, const std::string& plain) {
    std::string bits;
    for (const char c : plain) bits += table.codebook[static_cast<unsigned char>(c)].code;
    return Str2Bytes(bits);
}

// Whether every code point of the message is well-formed and below U+0100.
bool carries_only_groups(const std::string& message) {
    for (std::size_t i = 0; i < message.size();) {
        const CodePoint point = utf8_next(std::string_view(message).substr(i));
        if (point.value > 0xFF) return false;
        i += point.length;
    }
    return true;
}

TEST(Str2Bytes, PadsWithZerosAndWritesGroupsAsUtf8) {
    const struct {
        std::string bits;
        std::string message;
    } cases[] = {
        {"", ""},
        {"01000001", "A"},
        {"1", "\xC2\x80"},                  // padded to 10000000
        {"11101001", "\xC3\xA9"},           // 0xE9 as U+00E9
        {"111111111", "\xC3\xBF\xC2\x80"},  // the ninth bit starts a second group
        {"0100000101000010", "AB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str2Bytes(c.bits), c.message) << c.bits;
        EXPECT_EQ(Bytes2Str(c.message).substr(0, c.bits.size()), c.bits);
    }
}

struct Case {
    const char* name;
    std::string corpus;
    std::string plain;
    std::string message;
    std::string decoded;
};
void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

const Case kCases[] = {
    {"empty_plaintext", "", "", "", ""},
    {"identity_table_keeps_ascii", "", "Hello\n", "Hello\n", "Hello\n"},
    {"identity_table_widens_high_byte", "", "\xE9", "\xC3\xA9", "\xC3\xA9"},
    // Bytes are encoded one by one, but symbols from 0x80 decode as UTF-8.
    {"utf8_plaintext_comes_back_widened", "", "\xC3\xA9", "\xC3\x83\xC2\xA9", "\xC3\x83\xC2\xA9"},
    // 'a' has the code 101100000 and symbol 0 the code 0. Zero padding would
    // spell seven extra zero bytes; the start of symbol 1's code does not.
    {"padding_never_spells_symbol_zero", std::string(1000, '\0'), "a", "\xC2\xB0\x40", "a"},
};

class EncodeCases : public testing::TestWithParam<Case> {};

TEST_P(EncodeCases, GiveTheMessage) {
    const Case& c = GetParam();
    const Fano table(c.corpus);
    const std::string message = table.Encode(c.plain);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(table.Decode(message), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeCases, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Encode, ZeroPaddingThatSpellsSymbolZeroWouldAddZeroBytes) {
    // Why the padding differs from plain zeros: the plain message for "a"
    // with this table decodes to "a" and seven zero bytes.
    const Fano table(std::string(1000, '\0'));
    const std::string plain_message = zero_padded_message(table, "a");
    EXPECT_EQ(plain_message, std::string("\xC2\xB0\x00", 3));
    EXPECT_EQ(table.Decode(plain_message), std::string("a").append(7, '\0'));
}

TEST(Padding, NeverSpellsSymbolZero) {
    // With this corpus symbol 0 has the code 000, symbol 1 0010, symbol 2 00110.
    const std::string zeros_and_ones = std::string(40, '\0') + std::string(40, '\x01');
    const struct {
        const char* why;
        std::string corpus;
        unsigned gap;
        std::string padding;
    } cases[] = {
        {"nothing is missing", "", 0, ""},
        {"symbol 0's eight zeros are longer than any gap", "", 1, "0"},
        {"symbol 0's eight zeros are longer than any gap", "", 7, "0000000"},
        {"symbol 0's code is 0: symbol 1's code starts the padding", std::string(1000, '\0'), 1,
         "1"},
        {"symbol 0's code is 0: symbol 1's code starts the padding", std::string(1000, '\0'), 7,
         "1000000"},
        {"symbol 0's 000 is longer than the gap", zeros_and_ones, 2, "00"},
        {"symbol 0's 000 fits the gap: the start of symbol 1's 0010", zeros_and_ones, 3, "001"},
        {"symbol 1's code fits the gap too: the start of symbol 2's", zeros_and_ones, 4, "0011"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fano(c.corpus).padding(c.gap), c.padding) << c.why << ", gap " << c.gap;
    }
}

// Corpora of every kind and plaintexts of bytes below 0x80: the plaintext
// comes back, the message is well-formed and is the codes followed by the
// padding, and where zeros spell no code it is byte for byte the zero-padded
// one.
TEST(Encode, RoundTripsEveryAsciiPlaintext) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 300; ++round) {
        const Fano table(random_corpus(random, round));
        std::string plain;
        for (std::size_t i = random() % 400; i > 0; --i)
            plain.push_back(static_cast<char>(random() % 128));

        const std::string message = table.Encode(plain);
        ASSERT_EQ(table.Decode(message), plain) << "round " << round;
        ASSERT_EQ(reference_decode(table, message), plain) << "round " << round;
        ASSERT_TRUE(carries_only_groups(message)) << "round " << round;
        std::string bits;
        for (const char c : plain) bits += table.codebook[static_cast<unsigned char>(c)].code;
        const auto gap = static_cast<unsigned>((8 - bits.size() % 8) % 8);
        ASSERT_EQ(message, Str2Bytes(bits + table.padding(gap))) << "round " << round;
        if (table.codebook[0].code.size() > gap) {
            ASSERT_EQ(message, zero_padded_message(table, plain)) << "round " << round;
        }
    }
}

}  // namespace
