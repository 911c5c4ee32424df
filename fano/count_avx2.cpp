// Counting 32 positions at a time with AVX2, where the processor has it.
// This file alone is built for AVX2 (see CMakeLists.txt), and only called
// once the processor is known to run it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "count.h"
#include "count_vector.h"

namespace fano_internal {
namespace {

// The operations count_vector.h asks of a vector of bytes; as count_sse2.h,
// on two 16-byte lanes.
struct Avx2 {
    using Register = __m256i;
    static constexpr std::size_t kWidth = 32;
    static constexpr bool kShiftsBefore = true;

    static Register load(const unsigned char* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    // A table of 16 bytes in both lanes, as the lanes look up on their own.
    static Register table(const std::uint8_t (&entries)[16]) {
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
    }
    static Register splat(unsigned byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    static Register both(Register a, Register b) { return _mm256_and_si256(a, b); }
    static Register either(Register a, Register b) { return _mm256_or_si256(a, b); }
    static Register select(Register mask, Register a, Register b) {
        return _mm256_blendv_epi8(b, a, mask);
    }
    static Register equal(Register a, Register b) { return _mm256_cmpeq_epi8(a, b); }
    static Register less(Register a, Register b) { return _mm256_cmpgt_epi8(b, a); }
    static Register smaller(Register a, Register b) { return _mm256_min_epu8(a, b); }
    static Register shift_left_6(Register x) { return _mm256_slli_epi16(x, 6); }
    // The lanes' shift takes from the other lane what crosses between them.
    template <int k>
    static Register earlier(Register last, Register x) {
        return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(last, x, 0x21), 16 - k);
    }
    static Register look_up(const std::uint8_t (&entries)[16], Register index) {
        return _mm256_shuffle_epi8(table(entries), index);
    }
    static Register shift_right_4(Register x) { return _mm256_srli_epi16(x, 4); }
    static Register pair_classes(Register first, Register second) {
        return vector_count::looked_up_pairs<Avx2>(first, second);
    }
    // Whether any byte is from 0x80 up.
    static bool any_high(Register x) { return _mm256_movemask_epi8(x) != 0; }
    // `sums` plus the bytes of `x` added up, in 64-bit parts.
    static Register add_up(Register sums, Register x) {
        return _mm256_add_epi64(sums, _mm256_sad_epu8(x, _mm256_setzero_si256()));
    }
    static void store(void* at, Register x) { _mm256_store_si256(static_cast<Register*>(at), x); }
    static void store_indices(std::uint16_t* at, Register symbols, Register kinds) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_unpacklo_epi8(symbols, kinds));
        _mm256_store_si256(reinterpret_cast<__m256i*>(at + 16),
                           _mm256_unpackhi_epi8(symbols, kinds));
    }
};

}  // namespace

std::size_t count_avx2(const unsigned char* data, std::size_t size, std::int64_t* freq) {
    return vector_count::count<Avx2>(data, size, freq);
}

}  // namespace fano_internal

#endif
