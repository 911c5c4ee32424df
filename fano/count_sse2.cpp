// Counting sixteen positions at a time with SSE2, which every x86-64 has.
#if defined(__x86_64__)

#include "count_sse2.h"
#include "count.h"
#include "count_vector.h"

namespace fano_internal {

std::size_t count_sse2(const unsigned char* data, std::size_t size, std::int64_t* freq) {
    return vector_count::count<vector_count::Sse2>(data, size, freq);
}

}  // namespace fano_internal

#endif
