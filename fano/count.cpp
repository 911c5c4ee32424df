// Which way of counting a corpus this machine takes.
#include "count.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "fano.h"

namespace fano_internal {
namespace {

#if defined(__x86_64__)
// Whether the processor has SSSE3: one question (leaf 1, which every x86-64
// answers).
bool runs_ssse3() {
    unsigned eax, ebx, ecx, edx;
    constexpr unsigned kSsse3 = 1u << 9;  // leaf 1, ecx
    __cpuid(1, eax, ebx, ecx, edx);
    return (ecx & kSsse3) != 0;
}

// Whether the processor has AVX2 and the system saves its registers.
// Asked directly rather than through the compiler's processor model, which
// would add 4 KiB of code to a challenge that is handed out.
__attribute__((target("xsave"))) bool runs_avx2() {
    unsigned eax, ebx, ecx, edx;
    constexpr unsigned kOsSavesRegisters = 1u << 27;  // leaf 1, ecx: OSXSAVE
    constexpr unsigned kAvx2 = 1u << 5;               // leaf 7, ebx
    constexpr unsigned kVectorState = 0x6;            // XCR0: SSE and AVX state
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & kOsSavesRegisters) == 0) {
        return false;
    }
    if ((_xgetbv(0) & kVectorState) != kVectorState) return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & kAvx2) != 0;
}

// A vector loop for as much as it reaches, the walk for the rest.
template <std::size_t (*vector_loop)(const unsigned char*, std::size_t, std::int64_t*)>
void count_with(std::string_view corpus, std::int64_t* freq) {
    const std::size_t walked_from =
        vector_loop(reinterpret_cast<const unsigned char*>(corpus.data()), corpus.size(), freq);
    walk_code_points(corpus.substr(walked_from), freq);
}
#endif

}  // namespace

void walk_code_points(std::string_view corpus, std::int64_t* freq) {
    while (!corpus.empty()) {
        const CodePoint point = utf8_next(corpus);
        ++freq[point.value & 0xFF];
        corpus.remove_prefix(point.length);
    }
}

const std::vector<CountPath>& count_paths() {
    // Asked once: the processor does not change, and on a virtual machine
    // every question to it is a trip to the host.
    static const std::vector<CountPath> paths = [] {
        std::vector<CountPath> found{{"walk", walk_code_points}};
#if defined(__x86_64__)
        found.push_back({"sse2", count_with<count_sse2>});
        if (runs_ssse3()) found.push_back({"ssse3", count_with<count_ssse3>});
        if (runs_avx2()) found.push_back({"avx2", count_with<count_avx2>});
#endif
        return found;
    }();
    return paths;
}

void count_code_points(std::string_view corpus, std::int64_t* freq) {
#if defined(__x86_64__)
    // On a virtual machine each question to the processor is a trip to the
    // host (4 to 7 us), paid by every process the service starts. SSSE3 saves
    // about 0.07 ns a byte over SSE2 on random bytes and mixed scripts (none
    // on English), so its one question pays from about 60 KiB; AVX2 saves
    // about as much again, but runs_avx2 asks four questions, so it is asked
    // for from a mebibyte on.
    if (corpus.size() < kAskSsse3From) return count_with<count_sse2>(corpus, freq);
    if (corpus.size() < kAskAvx2From) {
        static const bool ssse3 = runs_ssse3();
        return ssse3 ? count_with<count_ssse3>(corpus, freq) : count_with<count_sse2>(corpus, freq);
    }
#endif
    count_paths().back().count(corpus, freq);
}

}  // namespace fano_internal
