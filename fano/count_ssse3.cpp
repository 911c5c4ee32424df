// Counting sixteen positions at a time with SSSE3, where the processor has
// it: SSE2's operations, with its byte look-up and its shift across two
// vectors. This file alone is built for SSSE3 (see CMakeLists.txt), and only
// called once the processor is known to run it.
#if defined(__x86_64__)

#include <tmmintrin.h>

#include "count.h"
#include "count_sse2.h"
#include "count_vector.h"

namespace fano_internal {
namespace vector_count {
namespace {

struct Ssse3 : Sse2 {
    static Register look_up(const std::uint8_t (&entries)[16], Register index) {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)), index);
    }
    static Register shift_right_4(Register x) { return _mm_srli_epi16(x, 4); }
    static Register pair_classes(Register first, Register second) {
        return looked_up_pairs<Ssse3>(first, second);
    }
    template <int k>
    static Register earlier(Register last, Register x) {
        return _mm_alignr_epi8(x, last, 16 - k);
    }
};

}  // namespace
}  // namespace vector_count

std::size_t count_ssse3(const unsigned char* data, std::size_t size, std::int64_t* freq) {
    return vector_count::count<vector_count::Ssse3>(data, size, freq);
}

}  // namespace fano_internal

#endif
