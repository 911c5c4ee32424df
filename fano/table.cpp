// The code table: counting a corpus and assigning codes by splitting.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "fano.h"
#include "utf8.h"

Fano::Fano(std::string_view file_content) { Fano_init(file_content); }

void Fano::Fano_init(std::string_view file_content) {
    for (int i = 0; i < 256; ++i) {
        Character& record = codebook[static_cast<std::size_t>(i)];
        record.name.clear();
        append_utf8(record.name, static_cast<std::uint8_t>(i));
        record.code.clear();
        record.freq = 1;
    }
    timesOfChars(file_content);
    fano_generate(0, 255);
}

// Counting settles every position of the corpus on its own, rather than
// walking it code point after code point, so that its cost does not depend on
// how well-formed the corpus is. The walk allows it: a well-formed sequence
// only ever swallows continuation bytes (0x80 to 0xBF), so every byte below
// 0x80 and every byte from 0xC0 up starts a code point of the walk. Hence:
//
//   - a byte below 0x80 counts for itself;
//   - every other byte counts for 0xFD, the symbol of an ill-formed byte;
//   - then each well-formed sequence of L bytes, found by looking at its
//     lead byte and the bytes after it, takes back the L counts of 0xFD its
//     bytes made and counts once for the low 8 bits of its code point.
//
// So counting is a byte histogram, eight bytes at a time, plus a look at
// each lead byte (0xC0 and up) that a continuation byte follows: none in
// English text, one position in sixteen in random bytes.
namespace {

using fano_internal::continuation_bytes;
using fano_internal::is_continuation;
using fano_internal::kHighBits;
using fano_internal::kLeads;
using fano_internal::lead_bytes;

constexpr std::uint8_t kIllFormed = 0xFD;
// Every counter takes at most one count per byte, so 32-bit counters are
// emptied into freq after every slice of at most this many bytes.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// The counts of one slice. Four sub-histograms of bytes, so that runs of one
// byte value do not stall on a single counter, and one of settled leads,
// whose last entry (kNoSymbol) takes leads that start no sequence.
struct Counts {
    static constexpr std::size_t kNoSymbol = 256;
    std::uint32_t bytes[4][256] = {};
    std::uint32_t settled[257] = {};
    std::int64_t taken_back = 0;  // 0xFD counts that well-formed sequences take back
};

// Settles the lead byte at `at`, whose four bytes must be readable. If a
// well-formed sequence of L bytes starts there, counts its symbol and takes
// back its L counts of 0xFD; else counts it for kNoSymbol. No branch on the
// bytes.
void settle_lead(const unsigned char* at, Counts& counts) {
    const auto lead = kLeads[at[0]];  // length 0 for bytes that start nothing
    const unsigned length = lead.length;
    // Each test as 0 or 1, joined without branching.
    const auto holds = [](bool test) { return static_cast<unsigned>(test); };
    const bool well_formed = (holds(length >= 2) &
                              holds(static_cast<std::uint8_t>(at[1] - lead.second_min) <=
                                    static_cast<std::uint8_t>(lead.second_max - lead.second_min)) &
                              (holds(length < 3) | holds(is_continuation(at[2]))) &
                              (holds(length < 4) | holds(is_continuation(at[3])))) != 0;
    // The low 8 bits of the code point: 2 bits of the second-to-last byte
    // and 6 of the last. The four bytes as one number, first byte lowest,
    // shifted so that the second-to-last comes lowest (the first two bytes
    // when there is no sequence).
    const std::uint32_t bytes = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 |
                                std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
    const std::uint32_t pair = bytes >> (8 * (std::max(length, 2u) - 2));
    const unsigned symbol = ((pair & 0x03u) << 6) | ((pair >> 8) & 0x3Fu);
    ++counts.settled[well_formed ? symbol : Counts::kNoSymbol];
    counts.taken_back += well_formed ? length : 0;
}

// The same where a sequence may be cut off by the end of the corpus: the
// walk's own step decides.
void settle_last_lead(std::string_view rest, Counts& counts) {
    const CodePoint point = utf8_next(rest);
    if (point.length == 1) return;
    ++counts.settled[point.value & 0xFF];
    counts.taken_back += static_cast<std::int64_t>(point.length);
}

// Which byte of a word, in memory order, holds bit `bit` of its value.
constexpr std::size_t byte_of_bit(unsigned bit) {
    return std::endian::native == std::endian::little ? bit / 8 : 7 - bit / 8;
}

// Counts the bytes from `from` to `to` of the corpus; sequences that start
// there may end past `to`.
void count_range(std::string_view corpus, std::size_t from, std::size_t to, Counts& counts) {
    const auto* data = reinterpret_cast<const unsigned char*>(corpus.data());
    std::size_t i = from;
    // A step reads its word, the byte after it, and a sequence of up to four
    // bytes starting in its last byte: 11 bytes from i.
    for (; i + 8 <= to && corpus.size() - i >= 11; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        const std::uint64_t high = word & kHighBits;
        if (high == 0) {
            for (unsigned k = 0; k < 8; ++k) ++counts.bytes[k & 3][data[i + k]];
            continue;
        }
        const std::uint64_t mask = (high >> 7) * 0xFF;  // 0xFF in bytes from 0x80 up
        const std::uint64_t symbols = (word & ~mask) | (0xFDFDFDFDFDFDFDFDu & mask);
        for (unsigned k = 0; k < 8; ++k) ++counts.bytes[k & 3][(symbols >> (8 * k)) & 0xFF];
        // The same bytes one further on: byte k of `next` follows byte k of
        // `word`.
        std::uint64_t next;
        std::memcpy(&next, data + i + 1, 8);
        std::uint64_t starts = lead_bytes(word) & continuation_bytes(next);
        while (starts != 0) {
            const std::size_t k = byte_of_bit(static_cast<unsigned>(std::countr_zero(starts)));
            settle_lead(data + i + k, counts);
            starts &= starts - 1;
        }
    }
    for (; i < to; ++i) {
        ++counts.bytes[0][data[i] < 0x80 ? data[i] : kIllFormed];
        if (data[i] >= 0xC0) settle_last_lead(corpus.substr(i), counts);
    }
}

}  // namespace

void Fano::timesOfChars(std::string_view file_content) {
    for (std::size_t from = 0; from < file_content.size(); from += kSlice) {
        const auto counts = std::make_unique<Counts>();
        count_range(file_content, from, std::min(file_content.size(), from + kSlice), *counts);
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            codebook[symbol].freq += std::int64_t{counts->bytes[0][symbol]} +
                                     counts->bytes[1][symbol] + counts->bytes[2][symbol] +
                                     counts->bytes[3][symbol] + counts->settled[symbol];
        }
        codebook[kIllFormed].freq -= counts->taken_back;
    }
}

void Fano::fano_generate(int a, int b) {
    assert(0 <= a && a <= b && b <= 255);
    if (b - a < 1) return;
    const auto freq = [this](int symbol) {
        return codebook[static_cast<std::size_t>(symbol)].freq;
    };

    std::int64_t total = 0;
    for (int i = a; i <= b; ++i) total += freq(i);

    // Prefix sums rise strictly, so the imbalance falls and then rises; "<="
    // hands a tie to the later symbol.
    int split = a;
    std::int64_t sum = freq(a);
    std::int64_t best = sum * 2 > total ? sum * 2 - total : total - sum * 2;
    for (int j = a + 1; j <= b; ++j) {
        sum += freq(j);
        const std::int64_t imbalance = sum * 2 > total ? sum * 2 - total : total - sum * 2;
        if (imbalance <= best) {
            split = j;
            best = imbalance;
        }
    }
    assert(split < b);

    for (int k = a; k <= b; ++k) {
        codebook[static_cast<std::size_t>(k)].code.push_back(k <= split ? '0' : '1');
    }
    fano_generate(a, split);
    fano_generate(split + 1, b);
}
