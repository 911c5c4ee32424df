// The UTF-8 walk that counting and decoding share.
#include <gtest/gtest.h>

#include <string>

#include "fano/fano.h"

namespace {

struct Step {
    const char* name;
    // Held as a std::string so that the NUL row can state its length; the bare literal "\0" would
    // convert to an empty string.
    std::string bytes;
    std::uint32_t value;
    // Bytes consumed. This alone tells a real U+FFFD from an error: EF BF BD gives 0xFFFD with
    // length 3, ill-formed input gives the same value with length 1.
    std::size_t length;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Step;
// failures then show the row's name instead of a raw byte dump.
void PrintTo(const Step& row, std::ostream* os) { *os << row.name; }

constexpr std::uint32_t kBad = 0xFFFD;

// Each row reads one code point from the start of `bytes`.
const Step kSteps[] = {
    {"ascii_is_one_byte", "A", 0x41, 1},
    {"nul_is_a_code_point", std::string(1, '\0'), 0, 1},
    {"two_bytes_lowest", "\xC2\x80", 0x80, 2},
    {"two_bytes_e_acute", "\xC3\xA9", 0xE9, 2},
    {"two_bytes_highest", "\xDF\xBF", 0x7FF, 2},
    {"three_bytes_lowest", "\xE0\xA0\x80", 0x800, 3},
    {"three_bytes_cjk", "\xE4\xB8\xAD", 0x4E2D, 3},
    {"three_bytes_below_surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
    {"three_bytes_above_surrogates", "\xEE\x80\x80", 0xE000, 3},
    {"replacement_character_itself", "\xEF\xBF\xBD", 0xFFFD, 3},
    {"four_bytes_lowest", "\xF0\x90\x80\x80", 0x10000, 4},
    {"four_bytes_highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    {"only_the_first_code_point_is_read", "ab", 0x61, 1},

    // Ill-formed: U+FFFD and exactly one byte consumed, whatever follows.
    {"stray_continuation", "\x80", kBad, 1},
    {"stray_continuation_high", "\xBF\x41", kBad, 1},
    {"overlong_two_bytes_c0", "\xC0\x80", kBad, 1},
    {"overlong_two_bytes_c1", "\xC1\xBF", kBad, 1},
    {"overlong_three_bytes", "\xE0\x9F\xBF", kBad, 1},
    {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", kBad, 1},
    {"surrogate_low_end", "\xED\xA0\x80", kBad, 1},
    {"surrogate_high_end", "\xED\xBF\xBF", kBad, 1},
    {"above_10ffff", "\xF4\x90\x80\x80", kBad, 1},
    {"lead_f5", "\xF5\x80\x80\x80", kBad, 1},
    {"lead_f8", "\xF8\x88\x80\x80\x80", kBad, 1},
    {"lead_ff", "\xFF", kBad, 1},
    {"truncated_two_bytes", "\xC3", kBad, 1},
    {"truncated_three_bytes", "\xE4\xB8", kBad, 1},
    {"truncated_four_bytes", "\xF0\x9F\x98", kBad, 1},
    {"missing_continuation", "\xC3\x41", kBad, 1},
    {"wrong_third_byte", "\xE4\xB8\x41", kBad, 1},
    {"wrong_fourth_byte", "\xF0\x9F\x98\xC0", kBad, 1},
};

class Utf8Next : public testing::TestWithParam<Step> {};

TEST_P(Utf8Next, ReadsOneCodePoint) {
    const Step& step = GetParam();
    const CodePoint point = utf8_next(step.bytes);
    EXPECT_EQ(point.value, step.value);
    EXPECT_EQ(point.length, step.length);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Next, testing::ValuesIn(kSteps),
                         [](const auto& row) { return std::string(row.param.name); });

// Each symbol is written as the code point of the same number: below 0x80 as itself, otherwise as
// two bytes. For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 =
// 0xA9.
TEST(AppendUtf8, WritesSymbolsAsOneOrTwoBytes) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {0x00, std::string(1, '\0')}, {0x41, "A"},        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},           {0xE9, "\xC3\xA9"}, {0xFF, "\xC3\xBF"},
    };
    for (const auto& [symbol, expected] : cases) {
        std::string out;
        append_utf8(out, symbol);
        // The int conversion prints a number; a std::uint8_t would stream as a raw character.
        EXPECT_EQ(out, expected) << "symbol " << int{symbol};
        // Reading the bytes back ties the writer to the same walk the table above tests.
        EXPECT_EQ(utf8_next(out).value, symbol);
    }
}

}  // namespace
