// The message form and the decoder.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fano/fano.h"
#include "fano/table_decoder.h"
#include "random_corpus.h"
#include "reference.h"

namespace {

TEST(Bytes2Str, GivesEightBitsPerCodePoint) {
    const struct {
        std::string message;
        std::string bits;
    } cases[] = {
        {"", ""},
        {"A", "01000001"},
        {"\xC3\xA9", "11101001"},      // U+00E9 carries 0xE9
        {"\xE4\xB8\xAD", "00101101"},  // U+4E2D carries its low byte
        {"\xFF", "11111101"},          // an ill-formed byte carries 0xFD
        {"\xC3"
         "A",
         "1111110101000001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes2Str(c.message), c.bits) << testing::PrintToString(c.message);
}

struct Case {
    const char* name;
    std::string corpus;
    std::string message;
    std::string plain;
};
void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

const Case kCases[] = {
    {"empty_message", "", "", ""},
    {"identity_table_keeps_ascii", "", "Hello, world!\n", "Hello, world!\n"},
    {"ill_formed_byte_is_symbol_fd", "", "\xFF", "\xC3\xBD"},
    {"two_byte_code_point", "", "\xC3\xA9", "\xC3\xA9"},
    {"three_byte_code_point_keeps_low_byte", "", "\xE4\xB8\xAD", "\x2D"},
    {"incomplete_trailing_code_is_dropped", std::string(100, 'a'), "a", "a"},
    {"line_end_is_eight_more_bits", "", "hi\n", "hi\n"},
    {"nul_bytes_decode", "", std::string(3, '\0'), std::string(3, '\0')},
    // With 1000 zero bytes symbol 0 has the code "0": each zero bit is a NUL.
    {"short_code_repeats", std::string(1000, '\0'), std::string(1, '\0'), std::string(8, '\0')},
};

class DecodeCases : public testing::TestWithParam<Case> {};

TEST_P(DecodeCases, GivesThePlaintext) {
    const Case& c = GetParam();
    const Fano table(c.corpus);
    EXPECT_EQ(table.Decode(c.message), c.plain);
    EXPECT_EQ(reference_decode(table, c.message), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeCases, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Decode, FreshTableWithoutCodesDecodesNothing) {
    const Fano table;
    EXPECT_EQ(table.Decode("anything"), "");
    EXPECT_EQ(DecodeByTable(table, std::string(5000, 'a')), "");
}

// Both decoders: the tree, which the challenge carries, and the lookup
// table of the operator tool. Each must give the same plaintext.
const struct {
    const char* name;
    std::string (*decode)(const Fano&, std::string_view);
} kDecoders[] = {
    {"tree", [](const Fano& table, std::string_view message) { return table.Decode(message); }},
    {"table", DecodeByTable},
};

// Tables of every kind of corpus and messages of any bytes, some long
// enough for the lookup table: both decoders agree with the plain scan.
TEST(Decode, AgreesWithThePlainScan) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 200; ++round) {
        const Fano table(random_corpus(random, round));
        const std::size_t longest = round % 10 == 0 ? 3000 : 300;
        const std::string message = random_bytes(random, random() % longest);
        const std::string expected = reference_decode(table, message);
        for (const auto& decoder : kDecoders) {
            ASSERT_EQ(decoder.decode(table, message), expected)
                << decoder.name << ", round " << round << ", message "
                << testing::PrintToString(message);
        }
    }
}

// Messages far longer than the decoder's buffer of groups, so that codes of
// every length straddle its ends: what encoding put in comes back out, and
// agrees with the plain scan.
TEST(Decode, LongMessagesComeBackWhole) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int kind = 0; kind < kCorpusKinds; ++kind) {
        const Fano table(random_corpus(random, kind));
        std::string plain(300000 + random() % 1000, '\0');
        for (char& c : plain) c = static_cast<char>(random() % 128);
        const std::string message = table.Encode(plain);
        for (const auto& decoder : kDecoders) {
            ASSERT_EQ(decoder.decode(table, message), plain)
                << decoder.name << ", corpus kind " << kind;
        }
    }
    const Fano table(random_corpus(random, CorpusKind::Geometric));
    const std::string message = random_bytes(random, 70000);
    const std::string expected = reference_decode(table, message);
    for (const auto& decoder : kDecoders) {
        ASSERT_EQ(decoder.decode(table, message), expected) << decoder.name;
    }
}

}  // namespace
