// The code table: counting the corpus and assigning codes by splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "fano/count.h"
#include "fano/fano.h"
#include "invariants.h"
#include "random_corpus.h"

namespace {

std::string bits_of(unsigned value, int width) {
    std::string bits;
    for (int shift = width - 1; shift >= 0; --shift)
        bits.push_back(((value >> shift) & 1) ? '1' : '0');
    return bits;
}

TEST(FanoInit, EmptyCorpusGivesEveryByteItsOwnEightBits) {
    const Fano table("");
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        EXPECT_EQ(table.codebook[symbol].code, bits_of(symbol, 8)) << "symbol " << symbol;
        EXPECT_EQ(table.codebook[symbol].freq, 1);
    }
    EXPECT_EQ(table.codebook[0x41].code, "01000001");
}

TEST(FanoInit, NamesAreTheSymbolsInUtf8) {
    const Fano table("");
    EXPECT_EQ(table.codebook[0x41].name, "A");
    EXPECT_EQ(table.codebook[0xE9].name, "\xC3\xA9");
}

struct Expected {
    const char* name;
    std::string corpus;
    std::vector<std::pair<unsigned, std::string>> codes;
};
void PrintTo(const Expected& row, std::ostream* os) { *os << row.name; }

// Worked examples whose codes a player's encoder must reproduce exactly.
const Expected kExamples[] = {
    {"single_byte_a",
     "a",
     {{0x61, "0110000"},
      {0x60, "01011111"},
      {0x62, "01100010"},
      {0x00, "000000000"},
      {0x80, "10000000"},
      {0xFF, "11111111"}}},
    {"hundred_bytes_a",
     std::string(100, 'a'),
     {{0x61, "01"},
      {0x60, "00111111"},
      {0x62, "100000000"},
      {0x00, "000000000"},
      {0xFF, "11111111"}}},
    {"bytes_a_b", "ab", {{0x61, "0110000"}, {0x62, "0110001"}, {0x7F, "100000000"}}},
    {"thousand_zero_bytes", std::string(1000, '\0'), {{0x00, "0"}, {0x61, "101100000"}}},
};

class FanoExamples : public testing::TestWithParam<Expected> {};

TEST_P(FanoExamples, AssignTheWorkedCodes) {
    const Fano table(GetParam().corpus);
    for (const auto& [symbol, code] : GetParam().codes) {
        EXPECT_EQ(table.codebook[symbol].code, code) << "symbol " << symbol;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FanoExamples, testing::ValuesIn(kExamples),
                         [](const auto& row) { return std::string(row.param.name); });

// The first split of a range is the first bit of each code in it.
std::string first_bits(const std::vector<std::int64_t>& counts) {
    Fano table;
    for (std::size_t i = 0; i < counts.size(); ++i) table.codebook[i].freq = counts[i];
    table.fano_generate(0, static_cast<int>(counts.size()) - 1);
    std::string bits;
    for (std::size_t i = 0; i < counts.size(); ++i) bits.push_back(table.codebook[i].code[0]);
    return bits;
}

TEST(FanoGenerate, TiesGoToTheLaterSplit) {
    // Imbalances 2, 2, 4: the split falls after the second symbol.
    EXPECT_EQ(first_bits({1, 2, 1}), "001");
    EXPECT_EQ(first_bits({2, 1, 1}), "011");
    EXPECT_EQ(first_bits({3, 1, 1, 3}), "0011");
    // Two symbols always split between them.
    EXPECT_EQ(first_bits({1, 1000}), "01");
    EXPECT_EQ(first_bits({1000, 1}), "01");
}

TEST(TimesOfChars, CountsCodePointsModulo256) {
    const struct {
        const char* corpus;
        std::vector<std::pair<unsigned, std::int64_t>> freqs;
    } cases[] = {
        // U+00E9 counts once for 0xE9 and not for its bytes.
        {"\xC3\xA9", {{0xE9, 2}, {0xC3, 1}, {0xA9, 1}}},
        // An ill-formed byte counts for 0xFD.
        {"\xFF", {{0xFD, 2}, {0xFF, 1}}},
        // U+4E2D counts for its low byte, 0x2D.
        {"\xE4\xB8\xAD", {{0x2D, 2}, {0xE4, 1}, {0xB8, 1}, {0xAD, 1}}},
        // A lead byte cut off by the end is one ill-formed byte; the next
        // byte starts afresh.
        {"\xC3"
         "A",
         {{0xFD, 2}, {0x41, 2}, {0xC3, 1}}},
        // Long ASCII runs and a multi-byte code point at an odd offset.
        {"abcdefghabcdefgh\xC3\xA9xyz", {{0x61, 3}, {0x68, 3}, {0xE9, 2}, {0x7A, 2}}},
    };
    for (const auto& c : cases) {
        const Fano table(c.corpus);
        for (const auto& [symbol, freq] : c.freqs) {
            EXPECT_EQ(table.codebook[symbol].freq, freq)
                << "corpus " << testing::PrintToString(c.corpus) << ", symbol " << symbol;
        }
    }
}

TEST(FanoInit, EveryTableIsPrefixFreeCompleteAndInByteOrder) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 300; ++round) {
        const Fano table(random_corpus(random, round));
        ASSERT_EQ(table_fault(table), "") << "round " << round;
    }
}

// The count taken the plain way: one utf8_next step at a time.
std::array<std::int64_t, 256> plain_count(std::string_view corpus) {
    std::array<std::int64_t, 256> freq;
    freq.fill(1);
    while (!corpus.empty()) {
        const CodePoint point = utf8_next(corpus);
        ++freq[point.value & 0xFF];
        corpus.remove_prefix(point.length);
    }
    return freq;
}

// Corpora of every kind, cut at every offset into a machine word and
// followed by a cut-off sequence now and then: the quick count (whole words
// of ASCII at a time) agrees with the plain one.
TEST(TimesOfChars, AgreesWithThePlainCount) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 300; ++round) {
        std::string corpus = random_corpus(random, round);
        corpus.erase(0, std::min<std::size_t>(corpus.size(), random() % 8));
        if (round % 3 == 0) corpus += "ð";
        const Fano table(corpus);
        const std::array<std::int64_t, 256> expected = plain_count(corpus);
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            ASSERT_EQ(table.codebook[symbol].freq, expected[symbol])
                << "round " << round << ", symbol " << symbol;
        }
    }
}

// Every way this machine can count (the walk, and each vector loop the
// processor runs), on `corpus`: each must give the walk's counts. A failure
// names the way and the first symbol that differs.
std::string count_fault(std::string_view corpus) {
    const std::array<std::int64_t, 256> expected = plain_count(corpus);
    for (const fano_internal::CountPath& path : fano_internal::count_paths()) {
        std::array<std::int64_t, 256> freq;
        freq.fill(1);
        path.count(corpus, freq.data());
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            if (freq[symbol] != expected[symbol]) {
                return std::string(path.name) + " counts " + std::to_string(freq[symbol]) +
                       " for symbol " + std::to_string(symbol) + ", the walk " +
                       std::to_string(expected[symbol]);
            }
        }
    }
    return "";
}

TEST(CountPaths, TheWalkAndEveryVectorLoopOfThisMachineAreThere) {
    const auto& paths = fano_internal::count_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(std::string(paths.front().name), "walk");
#if defined(__x86_64__)
    // SSE2 is on every x86-64, and every processor with AVX2 has SSSE3.
    std::string names;
    for (const fano_internal::CountPath& path : paths) names += std::string(path.name) + " ";
    EXPECT_TRUE(names == "walk sse2 " || names == "walk sse2 ssse3 " ||
                names == "walk sse2 ssse3 avx2 ")
        << names;
#endif
}

// The way count_code_points takes changes with the corpus's size; on either
// side of each change it gives the walk's counts.
TEST(CountCodePoints, AgreesWithTheWalkOnEitherSideOfEachChoiceOfWay) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (const std::size_t from : {fano_internal::kAskSsse3From, fano_internal::kAskAvx2From}) {
        for (const std::size_t size : {from - 1, from}) {
            const std::string corpus = random_bytes(random, size);
            std::array<std::int64_t, 256> freq;
            freq.fill(1);
            fano_internal::count_code_points(corpus, freq.data());
            ASSERT_EQ(freq, plain_count(corpus)) << "size " << size;
        }
    }
}

// The sequences whose every byte matters: well-formed ones of two, three and
// four bytes at the edges of their ranges; leads that start nothing;
// overlong forms, a surrogate, a value above U+10FFFF; a continuation byte
// missing; stray continuation bytes.
const char* const kSequences[] = {
    "\xC2\x80",
    "\xDF\xBF",
    "\xC3\xA9",
    "\xE0\xA0\x80",
    "\xE0\xBF\xBF",
    "\xE1\x80\x80",
    "\xEC\xBF\xBF",
    "\xED\x80\x80",
    "\xED\x9F\xBF",
    "\xEE\x80\x80",
    "\xEF\xBF\xBF",
    "\xF0\x90\x80\x80",
    "\xF0\xBF\xBF\xBF",
    "\xF1\x80\x80\x80",
    "\xF3\xBF\xBF\xBF",
    "\xF4\x80\x80\x80",
    "\xF4\x8F\xBF\xBF",
    "\xC0\x80",
    "\xC1\xBF",
    "\xF5\x80\x80\x80",
    "\xFF",
    "\xE0\x9F\xBF",
    "\xF0\x8F\xBF\xBF",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xC3"
    "A",
    "\xE4\xB8"
    "A",
    "\xF0\x9F\x98"
    "A",
    "\xE4"
    "A\xAD",
    "\x80",
    "\xBF\xBF",
    "\xC3\xA9\xA9",
};

// Each sequence at every offset across two vectors of the widest loop and
// the three bytes it reads ahead, in ASCII and in continuation bytes, and
// cut off by the end of the corpus after each of its bytes.
TEST(CountPaths, AgreeOnEverySequenceAtEveryOffset) {
    for (const char* sequence : kSequences) {
        const std::string_view bytes(sequence);
        for (const char filler : {'a', '\x80'}) {
            for (std::size_t offset = 0; offset < 2 * 32 + 4; ++offset) {
                std::string corpus(offset, filler);
                corpus += bytes;
                const std::string cut = corpus;
                corpus.append(2 * 32 + 4, filler);
                ASSERT_EQ(count_fault(corpus), "") << testing::PrintToString(corpus);
                for (std::size_t keep = 1; keep <= bytes.size(); ++keep) {
                    const std::string_view end(cut.data(), offset + keep);
                    ASSERT_EQ(count_fault(end), "") << testing::PrintToString(std::string(end));
                }
            }
        }
    }
}

// Each sequence after a long stretch of ASCII, at every offset around the
// ends of the runs of eight vectors that a loop takes as ASCII in one test
// (of 16 and of 32 bytes), and then ASCII again for longer than a run.
TEST(CountPaths, AgreeAroundRunsOfAscii) {
    for (const char* sequence : kSequences) {
        for (const std::size_t run : {8 * 16, 8 * 32, 2 * 8 * 32}) {
            for (std::size_t offset = run - 4; offset < run + 4; ++offset) {
                std::string corpus(offset, 'a');
                corpus += sequence;
                ASSERT_EQ(count_fault(corpus), "") << testing::PrintToString(corpus);
                corpus.append(run + 4, 'a');
                ASSERT_EQ(count_fault(corpus), "") << testing::PrintToString(corpus);
            }
        }
    }
}

// Two sequences side by side, at every offset near a vector's end: one
// reaching into the next vector must not hide the other.
TEST(CountPaths, AgreeOnEveryPairAcrossAVectorsEnd) {
    for (const char* first : kSequences) {
        for (const char* second : kSequences) {
            for (std::size_t offset = 12; offset < 36; ++offset) {
                std::string corpus(offset, 'a');
                corpus += first;
                corpus += second;
                ASSERT_EQ(count_fault(corpus), "") << testing::PrintToString(corpus);
                corpus.append(40, 'a');
                ASSERT_EQ(count_fault(corpus), "") << testing::PrintToString(corpus);
            }
        }
    }
}

// Seeded random corpora of every kind and of random bytes from every
// length up to a few vectors, and random picks from the sequences above.
TEST(CountPaths, AgreeOnRandomCorpora) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(count_fault(random_corpus(random, round)), "") << "round " << round;
    }
    for (std::size_t size = 0; size < 200; ++size) {
        ASSERT_EQ(count_fault(random_bytes(random, size)), "") << "size " << size;
    }
    // Longer than the slices whose counts a vector loop adds up at a time
    // (a few hundred KiB), so that sequences straddle their ends and runs of
    // one value fill a counter as far as a slice lets it.
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
        std::string mixed;
        while (mixed.size() < size) append_utf8(mixed, static_cast<std::uint8_t>(random()));
        std::string chinese;
        while (chinese.size() < size) chinese += "\xE4\xB8\xAD";
        for (const std::string& corpus : {random_bytes(random, size), mixed, chinese,
                                          std::string(size, 'e'), std::string(size, '\xFF')}) {
            ASSERT_EQ(count_fault(corpus), "")
                << "size " << corpus.size() << ", first byte " << int{corpus[0]};
        }
    }
    for (int round = 0; round < 200; ++round) {
        std::string corpus;
        while (corpus.size() < 300) {
            corpus += random() % 3 == 0 ? std::string(1, static_cast<char>(random() % 0x80))
                                        : kSequences[random() % std::size(kSequences)];
        }
        ASSERT_EQ(count_fault(corpus), "") << "round " << round;
    }
}

TEST(FanoInit, OneHugeCountStillGivesASoundTable) {
    const Fano table(std::string(1 << 20, 'e'));
    EXPECT_EQ(table_fault(table), "");
    EXPECT_EQ(table.codebook['e'].code, "01");
}

}  // namespace
