// The operations count_vector.h asks of a vector of sixteen bytes, with SSE2
// alone, which every x86-64 has; count_ssse3.cpp builds on them.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace fano_internal::vector_count {
namespace {

// The operations count_vector.h asks of a vector of bytes.
struct Sse2 {
    using Register = __m128i;
    static constexpr std::size_t kWidth = 16;
    // Whether count() takes the bytes one position back from the last
    // vector's, rather than from memory.
    static constexpr bool kShiftsBefore = false;

    static Register load(const unsigned char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    }
    static Register splat(unsigned byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
    static Register both(Register a, Register b) { return _mm_and_si128(a, b); }
    static Register either(Register a, Register b) { return _mm_or_si128(a, b); }
    // a where `mask` holds, b elsewhere.
    static Register select(Register mask, Register a, Register b) {
        return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
    }
    static Register equal(Register a, Register b) { return _mm_cmpeq_epi8(a, b); }
    // Signed bytes.
    static Register less(Register a, Register b) { return _mm_cmplt_epi8(a, b); }
    // Unsigned bytes.
    static Register smaller(Register a, Register b) { return _mm_min_epu8(a, b); }
    // Bytes below 4 only, so that no bit crosses into the next byte.
    static Register shift_left_6(Register x) { return _mm_slli_epi16(x, 6); }
    // The bytes k positions before those of `x`, the first k from `last`.
    template <int k>
    static Register earlier(Register last, Register x) {
        return _mm_or_si128(_mm_slli_si128(x, k), _mm_srli_si128(last, 16 - k));
    }
    // The classes of the pairs (first, second) of count_vector.h, by
    // comparisons, as SSE2 cannot look bytes up: one bit of each kind.
    static Register pair_classes(Register first, Register second) {
        const Register led = less(second, splat(0xC0));
        const auto is = [first](unsigned lead) { return equal(first, splat(lead)); };
        const auto within = [first](unsigned low, unsigned high) {
            return both(less(splat(low - 1), first), less(first, splat(high + 1)));
        };
        // E0 and F0 forbid overlong forms, ED surrogates and F4 values
        // above U+10FFFF: all second bytes out of their range.
        const Register three_out = either(both(is(0xE0), less(second, splat(0xA0))),
                                          both(is(0xED), less(splat(0x9F), second)));
        const Register four_out = either(both(is(0xF0), less(second, splat(0x90))),
                                         both(is(0xF4), less(splat(0x8F), second)));
        const Register two = both(within(0xC2, 0xDF), splat(0x01));
        const Register three = _mm_andnot_si128(three_out, both(within(0xE0, 0xEF), splat(0x04)));
        const Register four = _mm_andnot_si128(four_out, both(within(0xF0, 0xF4), splat(0x20)));
        return both(led, either(two, either(three, four)));
    }
    // Whether any byte is from 0x80 up.
    static bool any_high(Register x) { return _mm_movemask_epi8(x) != 0; }
    // `sums` plus the bytes of `x` added up, in 64-bit parts.
    static Register add_up(Register sums, Register x) {
        return _mm_add_epi64(sums, _mm_sad_epu8(x, _mm_setzero_si128()));
    }
    // To 16-byte aligned memory.
    static void store(void* at, Register x) { _mm_store_si128(static_cast<Register*>(at), x); }
    // symbols + 256 * kinds, as 16-bit numbers, in any order.
    static void store_indices(std::uint16_t* at, Register symbols, Register kinds) {
        _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi8(symbols, kinds));
        _mm_store_si128(reinterpret_cast<__m128i*>(at + 8), _mm_unpackhi_epi8(symbols, kinds));
    }
};

}  // namespace
}  // namespace fano_internal::vector_count
