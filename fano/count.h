// Counting a corpus, the plain way and a vector at a time; inside the codec,
// not part of its contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fano_internal {

// Adds to freq[s], for every code point of a corpus (walked with
// utf8_next), 1 when its value modulo 256 is s. Every way of counting gives
// exactly these counts.
using CountFunction = void (*)(std::string_view corpus, std::int64_t* freq);

struct CountPath {
    const char* name;
    CountFunction count;
};

// The ways this machine can count, the plain walk first and the fastest
// last, so that tests can hold each against the others.
const std::vector<CountPath>& count_paths();

// The fastest way this machine has, for a corpus of this size: on x86-64,
// below kAskSsse3From bytes SSE2 without asking the processor anything,
// below kAskAvx2From SSSE3 where it has it, and from there the fastest of
// count_paths.
void count_code_points(std::string_view corpus, std::int64_t* freq);
inline constexpr std::size_t kAskSsse3From = std::size_t{64} << 10;
inline constexpr std::size_t kAskAvx2From = std::size_t{1} << 20;

// The plain statement of the rule: one utf8_next step after another.
void walk_code_points(std::string_view corpus, std::int64_t* freq);

#if defined(__x86_64__)
// The vector loops (count_vector.h): each counts from the start of
// `data` as far as whole vectors reach and returns the position, always a
// code point's start, from which the walk must count the rest.
std::size_t count_sse2(const unsigned char* data, std::size_t size, std::int64_t* freq);
std::size_t count_ssse3(const unsigned char* data, std::size_t size, std::int64_t* freq);
std::size_t count_avx2(const unsigned char* data, std::size_t size, std::int64_t* freq);
#endif

}  // namespace fano_internal
