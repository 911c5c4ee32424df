// Counting a corpus a vector of positions at a time, with no branch on its
// bytes, so that random bytes and any script cost what English does.
//
// Why each position can be settled on its own. The walk (utf8_next) steps
// over either one byte or one well-formed sequence, which is a lead byte
// and then only continuation bytes (0x80 to 0xBF). So every byte that is no
// continuation starts a step of the walk, wherever the walk came from, and
// whether the sequence it starts is well-formed depends on it and the three
// bytes after it alone. A continuation byte is swallowed exactly when such a
// sequence reaches over it; otherwise it starts a step of its own and is
// ill-formed. Hence, for every position of the corpus:
//
//   - a byte below 0x80 counts for itself;
//   - a lead byte whose sequence of L bytes is well-formed counts for the
//     low 8 bits of its code point, which are 2 bits of the sequence's
//     second-to-last byte and 6 of its last;
//   - a continuation byte that such a sequence reaches counts for nothing;
//   - every other byte is ill-formed and counts for 0xFD.
//
// Which continuation bytes are swallowed need not be found at all: every
// byte from 0x80 up that starts no well-formed sequence is counted for
// 0xFD, swallowed ones included, and each sequence of L bytes takes back
// the L - 1 counts its continuation bytes made, summed a vector at a time.
// So each position is settled from its own byte and the three after it.
//
// The counts are added as a byte histogram adds them: four sub-histograms
// taken in turn, so that runs of one value do not wait on one counter. A
// position is counted under a 16-bit index, its symbol plus 256 when it
// counts for 0xFD, with the byte's own value as the symbol: the many counts
// of 0xFD (most of random bytes, two thirds of Chinese text) spread over
// many counters instead of waiting on one, and every counter from 256 up is
// 0xFD's.
//
// A vector of ASCII alone, the bulk of English text, needs none of this:
// its bytes are its symbols. It is the one branch on the bytes, and it is
// taken or not for long runs of a corpus.
//
// Where the vectors end, a sequence begun in the last one may reach past
// it; the walk takes over after it, on at most a vector and three bytes.
//
#pragma once

#include <cstddef>
#include <cstdint>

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
// turn.
template <std::size_t kWidth, class Index>
void add_counts(Histograms& counts, const Index* index) {
    for (std::size_t k = 0; k < kWidth; k += kWays) {
        ++counts[0][index[k]];
        ++counts[1][index[k + 1]];
        ++counts[2][index[k + 2]];
        ++counts[3][index[k + 3]];
    }
}

// One vector of positions: their bytes, the three bytes after each, and
// what they count for. Every test gives a mask, 0xFF in the bytes where it
// holds and 0 elsewhere; comparisons are of signed bytes, so a byte from
// 0x80 up is the negative number byte - 256.
template <class V>
struct Positions {
    using R = typename V::Register;

    R first, second, third, fourth;  // the bytes at i, i + 1, i + 2, i + 3

    explicit Positions(const unsigned char* at)
        : first(V::load(at)),
          second(V::load(at + 1)),
          third(V::load(at + 2)),
          fourth(V::load(at + 3)) {}

    // 0x80 to 0xBF: -128 to -65.
    static R continuation(R x) { return V::less(x, V::splat(0xC0)); }
    // `low` to `high` inclusive, both from 0x80 up and below 0xFF.
    static R within(R x, unsigned low, unsigned high) {
        return V::both(V::less(V::splat(low - 1), x), V::less(x, V::splat(high + 1)));
    }

    // Where a well-formed sequence of two, three or four bytes starts.
    struct Leads {
        R two, three, four;
    };
    Leads leads() const {
        // Four leads allow only part of the continuation range second:
        // E0 no overlong form (A0 up), ED no surrogate (up to 9F), F0 no
        // overlong form (90 up), F4 nothing above U+10FFFF (up to 8F).
        const auto is = [this](unsigned lead) { return V::equal(first, V::splat(lead)); };
        const R out_of_range =
            V::either(V::either(V::both(is(0xE0), V::less(second, V::splat(0xA0))),
                                V::both(is(0xED), V::less(V::splat(0x9F), second))),
                      V::either(V::both(is(0xF0), V::less(second, V::splat(0x90))),
                                V::both(is(0xF4), V::less(V::splat(0x8F), second))));
        const R led = continuation(second);
        const R led_twice = V::but_not(V::both(led, continuation(third)), out_of_range);
        return {V::both(within(first, 0xC2, 0xDF), led),
                V::both(within(first, 0xE0, 0xEF), led_twice),
                V::both(within(first, 0xF0, 0xF4), V::both(led_twice, continuation(fourth)))};
    }

    // The symbol of the code point at each lead (`starts`, any of `leads`):
    // 2 bits of the sequence's second-to-last byte and 6 of its last. Its
    // own byte at every other position.
    R symbols(const Leads& leads, R starts) const {
        const R before_last =
            V::either(V::both(leads.two, first),
                      V::either(V::both(leads.three, second), V::both(leads.four, third)));
        const R last =
            V::either(V::both(leads.two, second),
                      V::either(V::both(leads.three, third), V::both(leads.four, fourth)));
        const R low_bits = V::either(V::shift_left_6(V::both(before_last, V::splat(0x03))),
                                     V::both(last, V::splat(0x3F)));
        return V::either(low_bits, V::but_not(first, starts));
    }
};

// Counts every position from the start of `data` while a vector and the
// three bytes after it are readable; returns the position from which the
// walk goes on, past the last sequence begun.
template <class V>
std::size_t count(const unsigned char* data, std::size_t size, std::int64_t* freq) {
    using R = typename V::Register;
    constexpr std::size_t kWidth = V::kWidth;
    constexpr unsigned kLag = 4;  // fastest of 2, 4 and 8 on a Zen 5
    alignas(64) std::uint16_t index[kLag][kWidth];
    unsigned fresh = 0;    // where the next vector's indices go
    unsigned waiting = 0;  // vectors of indices not yet counted
    // The continuation bytes each lead of the last vector swallows: L - 1.
    R swallows = V::splat(0);
    std::size_t at = 0;
    while (size - at >= kWidth + 3) {
        const std::size_t rest = (size - at - 3) / kWidth * kWidth;
        const std::size_t end = at + (rest < kSlice ? rest : kSlice);
        Histograms counts = {};
        R taken_back = V::splat(0);  // sums of `swallows`, see V::add_up
        for (; at < end; at += kWidth) {
            const Positions<V> here(data + at);
            if (!V::any_high(here.first)) {
                add_counts<kWidth>(counts, data + at);
                swallows = V::splat(0);
                continue;
            }
            const auto leads = here.leads();
            const R starts = V::either(leads.two, V::either(leads.three, leads.four));
            swallows = V::either(
                V::both(leads.two, V::splat(1)),
                V::either(V::both(leads.three, V::splat(2)), V::both(leads.four, V::splat(3))));
            taken_back = V::add_up(taken_back, swallows);
            // 1, for 0xFD, at bytes from 0x80 up that start no sequence.
            const R for_ill_formed =
                V::both(V::but_not(V::less(here.first, V::splat(0)), starts), V::splat(1));
            // Counted kLag - 1 vectors late: the indices travel from vector
            // registers through memory, and counting them at once would wait
            // for each trip instead of overlapping it with the next vector.
            V::store_indices(index[fresh], here.symbols(leads, starts), for_ill_formed);
            fresh = (fresh + 1) % kLag;
            if (waiting == kLag - 1) {
                add_counts<kWidth>(counts, index[fresh]);
            } else {
                ++waiting;
            }
        }
        for (; waiting > 0; --waiting) {
            add_counts<kWidth>(counts, index[(fresh + kLag - waiting) % kLag]);
        }
        add_into(counts, freq);
        freq[kIllFormed] -= static_cast<std::int64_t>(V::total(taken_back));
    }
    // The last vector's sequences may reach past it: the walk starts after
    // the one that reaches furthest. A lead k bytes before `at` that
    // swallows e bytes reaches e - k + 1 bytes past it.
    alignas(64) std::uint8_t last[kWidth];
    V::store(last, swallows);
    std::size_t reach = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
        const std::size_t swallowed = last[kWidth - k];
        if (swallowed >= k && swallowed - k + 1 > reach) reach = swallowed - k + 1;
    }
    // Those bytes were taken back from 0xFD's count with the rest, but the
    // walk will not count them.
    freq[kIllFormed] += static_cast<std::int64_t>(reach);
    return at + reach;
}

}  // namespace
}  // namespace fano_internal::vector_count
