// Counting a corpus a vector of positions at a time, with no branch on its
// bytes, so that random bytes and any script cost what English does.
//
// Why each position can be settled on its own. The walk (utf8_next) steps
// over either one byte or one well-formed sequence, which is a lead byte
// and then only continuation bytes (0x80 to 0xBF). So every byte that is no
// continuation starts a step of the walk, wherever the walk came from, and
// whether the sequence it starts is well-formed depends on it and the three
// bytes after it alone. Two well-formed sequences never overlap (the second
// one's lead would be a continuation byte of the first), so each byte is in
// at most one, and a continuation byte is swallowed exactly when one reaches
// over it; otherwise it starts a step of its own and is ill-formed.
//
// A histogram does not care at which position a code point is counted, so
// each sequence is counted at its last byte, which sees all it needs by
// looking back: whether a well-formed sequence ends there depends on it and
// the three bytes before it, and the symbol, the low 8 bits of the code
// point, is 2 bits of the byte before it and 6 of its own. Hence, for every
// position of the corpus:
//
//   - a byte below 0x80 counts for itself;
//   - the last byte of a well-formed sequence counts for its symbol;
//   - every other byte is counted for 0xFD.
//
// The last rule counts the L - 1 other bytes of each well-formed sequence of
// L bytes for 0xFD too, wrongly: the sequence's last byte takes them back,
// summed a vector at a time. Every other byte from 0x80 up is in no
// well-formed sequence, so it is ill-formed and rightly counted for 0xFD.
//
// Whether a well-formed sequence ends at a position is read from pairs of a
// byte and the byte after it. A pair's class tells whether the first byte
// starts a sequence of two, three or four bytes that the second may go on
// (a continuation byte, within the tighter range that E0, ED, F0 and F4
// allow, which rules out overlong forms, surrogates and values above
// U+10FFFF). Where the processor can look bytes up in a vector (SSSE3 and
// AVX2), the class is the AND of three 16-entry tables, of the first byte's
// high and low four bits and of the second's high four bits, checked at
// compile time against utf8_next's own table of leads for all 65536 pairs;
// SSE2 alone compares the same ranges instead. A sequence of L bytes ends at
// a position when its first pair ends L - 2 positions back and the bytes
// after that pair are continuation bytes. Each vector's pairs are classified
// once; those ending before it come from the last vector's, shifted in.
//
// The counts are added as a byte histogram adds them: four sub-histograms
// taken in turn, so that runs of one value do not wait on one counter. A
// position is counted under a 16-bit index, its symbol plus 256 when it
// counts for 0xFD, with the byte's own value as the symbol: the many counts
// of 0xFD (most of random bytes, two thirds of Chinese text) spread over
// many counters instead of waiting on one, and every counter from 256 up is
// 0xFD's.
//
// A run of eight vectors of ASCII alone, the bulk of English text, needs
// none of this: its bytes are its symbols. Whether a run is all ASCII is the
// one branch on the bytes. Asked of single vectors it went either way every
// few vectors of a text with a foreign word now and then, and mispredicted;
// asked of runs it goes one way for long stretches of English, and the
// other for such a mixed text, and for random bytes.
//
// Before its first byte the corpus is taken to be ASCII, which begins no
// sequence. So is what comes before a vector that follows a run of ASCII:
// zeros stand for the run's pairs (and, with AVX2, its bytes), which like
// the run's real bytes begin and continue nothing, so the vector's pairs
// and counts come out the same.
//
// Where the vectors end, a sequence begun in the last three bytes may reach
// past them: the walk takes over from its lead (at most a vector and three
// bytes), and the counts those bytes made for 0xFD are taken back.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fano.h"
#include "utf8.h"

namespace fano_internal::vector_count {
namespace {

// Symbols, and 0xFD's counters under the byte values, in each of four
// sub-histograms.
constexpr std::size_t kWays = 4;
constexpr std::size_t kCounters = 2 * 256;
// 16-bit counters, so that the histograms fill one 4 KiB page: a page the
// process has not touched yet costs it a fault, about 10 us on a virtual
// machine, which is the counting of 30 KiB.
using Histograms = std::uint16_t[kWays][kCounters];

// A sub-histogram takes one count in four, so that its counters cannot
// overflow within a slice of this many bytes (a whole number of vectors);
// they are added to `freq` after each.
constexpr std::size_t kSlice = 0xFFFF * kWays / 64 * 64;
constexpr std::size_t kIllFormed = 0xFD;

// Adds a slice's histograms to `freq`.
void add_into(const Histograms& counts, std::int64_t* freq) {
    for (std::size_t way = 0; way < kWays; ++way) {
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            freq[symbol] += counts[way][symbol];
            freq[kIllFormed] += counts[way][256 + symbol];
        }
    }
}

// Counts kWidth positions under their indices, the four sub-histograms in
// turn. Always inline: called, it ran 5 % slower on mixed scripts, as the
// loop could not overlap the counts with the next vector's work.
template <std::size_t kWidth, class Index>
__attribute__((always_inline)) inline void add_counts(Histograms& counts, const Index* index) {
    for (std::size_t k = 0; k < kWidth; k += kWays) {
        ++counts[0][index[k]];
        ++counts[1][index[k + 1]];
        ++counts[2][index[k + 2]];
        ++counts[3][index[k + 3]];
    }
}

// What a pair of bytes can begin: bits of kTwo where the first byte starts a
// sequence of two bytes and the second may follow it, of kThree and kFour
// likewise for three and four. The pair's class is the AND of its three
// table entries; each bit stands for one block of leads and second bytes:
//
//   0x01 C2 to CF, then 80 to BF      0x10 E1 to EC, EE, EF, then 80 to BF
//   0x02 D0 to DF, then 80 to BF      0x20 F0, then 90 to BF
//   0x04 E0, then A0 to BF            0x40 F4, then 80 to 8F
//   0x08 ED, then 80 to 9F            0x80 F1 to F3, then 80 to BF
constexpr unsigned kTwo = 0x03;
constexpr unsigned kThree = 0x1C;
constexpr unsigned kFour = 0xE0;
struct PairTables {
    std::uint8_t first_high[16];   // by the first byte's high four bits
    std::uint8_t first_low[16];    // by its low four bits
    std::uint8_t second_high[16];  // by the second byte's high four bits
};
constexpr PairTables kPairs = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x1C, 0xE0},
    {0x26, 0x92, 0x93, 0x93, 0x53, 0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x0B, 0x13,
     0x13},
    {0, 0, 0, 0, 0, 0, 0, 0, 0xDB, 0xBB, 0xB7, 0xB7, 0, 0, 0, 0},
};

constexpr unsigned pair_class(unsigned first, unsigned second) {
    return kPairs.first_high[first >> 4] & kPairs.first_low[first & 0xF] &
           kPairs.second_high[second >> 4];
}

// The tables say what utf8_next's table of leads says, for every pair.
constexpr bool pairs_agree_with_leads() {
    for (unsigned first = 0; first < 256; ++first) {
        const Lead lead = kLeads[first];
        const unsigned kind = lead.length == 2 ? kTwo : lead.length == 3 ? kThree : kFour;
        for (unsigned second = 0; second < 256; ++second) {
            const bool follows =
                lead.length >= 2 && second >= lead.second_min && second <= lead.second_max;
            const unsigned found = pair_class(first, second);
            if (follows ? (found == 0 || (found & ~kind) != 0) : found != 0) return false;
        }
    }
    return true;
}
static_assert(pairs_agree_with_leads());

// The classes of the pairs (first, second), where the processor looks up
// bytes in a 16-byte table (V::look_up, by the low four bits of each index
// byte): three look-ups, each by four bits of a byte. V::shift_right_4 may
// shift bits in from the next byte; the mask drops them.
template <class V>
typename V::Register looked_up_pairs(typename V::Register first, typename V::Register second) {
    using R = typename V::Register;
    const R low_four = V::splat(0x0F);
    const auto high_four = [low_four](R x) { return V::both(V::shift_right_4(x), low_four); };
    return V::both(V::both(V::look_up(kPairs.first_high, high_four(first)),
                           V::look_up(kPairs.first_low, V::both(first, low_four))),
                   V::look_up(kPairs.second_high, high_four(second)));
}

// Comparisons are of signed bytes, so a byte from 0x80 up is the negative
// number byte - 256; every test gives a mask, 0xFF in the bytes where it
// holds and 0 elsewhere.
template <class V>
typename V::Register continuation(typename V::Register x) {
    return V::less(x, V::splat(0xC0));  // 0x80 to 0xBF: -128 to -65
}

// At the last byte of each well-formed sequence of L bytes, L - 1: the
// counts its other bytes made for 0xFD. 0 at every other position. `pairs`
// are the classes of the pairs ending at each position, `last_pairs` the
// last vector's.
template <class V>
typename V::Register swallowed(typename V::Register bytes, typename V::Register before,
                               typename V::Register pairs, typename V::Register last_pairs) {
    using R = typename V::Register;
    // The sequence of L bytes ends here when its pair ends L - 2 positions
    // back and every byte after that pair is a continuation byte. Any bit of
    // its kind is worth at least L - 1, so the smaller of the two is L - 1;
    // at most one of the three holds, sequences never overlapping.
    const R continues = continuation<V>(bytes);
    const R continues_twice = V::both(continues, continuation<V>(before));
    const auto as = [](R x, unsigned kind, unsigned taken) {
        return V::smaller(V::both(x, V::splat(kind)), V::splat(taken));
    };
    const R two = as(pairs, kTwo, 1);
    const R three = V::both(as(V::template earlier<1>(last_pairs, pairs), kThree, 2), continues);
    const R four =
        V::both(as(V::template earlier<2>(last_pairs, pairs), kFour, 3), continues_twice);
    return V::either(two, V::either(three, four));
}

// Where the walk takes over from the vectors at `at`: the lead of the last
// sequence begun before it, if that sequence is well-formed and reaches past
// `at` (its bytes before `at` were counted for 0xFD, and are taken back),
// and `at` itself otherwise. A lead that far back is the last byte before
// `at` that is no continuation byte, if it is one of the three.
std::size_t walk_from(const unsigned char* data, std::size_t size, std::size_t at,
                      std::int64_t* freq) {
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const std::size_t lead = at - back;
        if (is_continuation(data[lead])) continue;
        const CodePoint point =
            utf8_next(std::string_view(reinterpret_cast<const char*>(data + lead), size - lead));
        if (lead + point.length <= at) return at;
        freq[kIllFormed] -= static_cast<std::int64_t>(back);
        return lead;
    }
    return at;
}

// The sum of the 64-bit parts of `sums` (see V::add_up).
template <class V>
std::uint64_t total(typename V::Register sums) {
    alignas(64) std::uint64_t parts[V::kWidth / 8];
    V::store(parts, sums);
    std::uint64_t sum = 0;
    for (const std::uint64_t part : parts) sum += part;
    return sum;
}

// Whether the vectors from `from` to `to` are all ASCII.
template <class V>
bool all_ascii(const unsigned char* from, const unsigned char* to) {
    typename V::Register any = V::splat(0);
    for (; from < to; from += V::kWidth) any = V::either(any, V::load(from));
    return !V::any_high(any);
}

// Counts every position from the start of `data` while a whole vector is
// readable; returns the position from which the walk goes on, the lead of a
// sequence the last vector cut, if any.
template <class V>
std::size_t count(const unsigned char* data, std::size_t size, std::int64_t* freq) {
    using R = typename V::Register;
    constexpr std::size_t kWidth = V::kWidth;
    constexpr unsigned kLag = 4;  // fastest of 2, 4 and 8 on a Zen 5
    constexpr std::size_t kRun = 8 * kWidth;
    alignas(64) std::uint16_t index[kLag][kWidth];
    unsigned fresh = 0;    // where the next vector's indices go
    unsigned waiting = 0;  // vectors of indices not yet counted
    // The classes of the last vector's pairs: none before the corpus.
    R last_pairs = V::splat(0);
    R last_bytes = V::splat(0);  // the last vector's bytes, where V::kShiftsBefore
    std::size_t at = 0;
    while (size - at >= kWidth) {
        const std::size_t rest = (size - at) / kWidth * kWidth;
        const std::size_t end = at + (rest < kSlice ? rest : kSlice);
        Histograms counts = {};
        R taken_back = V::splat(0);  // sums of `swallowed`, see V::add_up
        while (at < end) {
            const std::size_t stop = end - at < kRun ? end : at + kRun;
            if (all_ascii<V>(data + at, data + stop)) {
                for (; at < stop; at += kWidth) add_counts<kWidth>(counts, data + at);
                last_pairs = V::splat(0);  // no second byte of a sequence
                last_bytes = V::splat(0);  // ASCII, as the run was
                continue;
            }
            for (; at < stop; at += kWidth) {
                const R bytes = V::load(data + at);
                // The bytes one position back: with AVX2 shifted in from the
                // last vector (4 % faster on mixed scripts than a load, which
                // crosses a cache line every other vector), loaded otherwise
                // (a shift was slower there). ASCII, which begins nothing,
                // before the corpus.
                R before;
                if constexpr (V::kShiftsBefore) {
                    before = V::template earlier<1>(last_bytes, bytes);
                } else {
                    before = at == 0 ? V::template earlier<1>(V::splat(0), bytes)
                                     : V::load(data + at - 1);
                }
                const R pairs = V::pair_classes(before, bytes);
                const R taken = swallowed<V>(bytes, before, pairs, last_pairs);
                taken_back = V::add_up(taken_back, taken);
                const R elsewhere = V::equal(taken, V::splat(0));  // no sequence ends
                // The symbol where a sequence ends: 2 bits of the byte before
                // and 6 of its own (bytes below 4 shift left by 6 within theirs).
                const R ended = V::either(V::shift_left_6(V::both(before, V::splat(0x03))),
                                          V::both(bytes, V::splat(0x3F)));
                // 1, for 0xFD, at bytes from 0x80 up where no sequence ends.
                const R for_ill_formed =
                    V::both(V::both(V::less(bytes, V::splat(0)), elsewhere), V::splat(1));
                // Counted kLag - 1 vectors late: the indices travel from vector
                // registers through memory, and counting them at once would wait
                // for each trip instead of overlapping it with the next vector.
                V::store_indices(index[fresh], V::select(elsewhere, bytes, ended), for_ill_formed);
                fresh = (fresh + 1) % kLag;
                if (waiting == kLag - 1) {
                    add_counts<kWidth>(counts, index[fresh]);
                } else {
                    ++waiting;
                }
                last_pairs = pairs;
                last_bytes = bytes;
            }
        }
        for (; waiting > 0; --waiting) {
            add_counts<kWidth>(counts, index[(fresh + kLag - waiting) % kLag]);
        }
        add_into(counts, freq);
        freq[kIllFormed] -= static_cast<std::int64_t>(total<V>(taken_back));
    }
    return walk_from(data, size, at, freq);
}

}  // namespace
}  // namespace fano_internal::vector_count
