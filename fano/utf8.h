// UTF-8 tables shared inside the codec; not part of its contract.
#pragma once

#include <array>
#include <cstdint>

namespace fano_internal {

// A symbol's UTF-8 form (one or two bytes, in memory order) and its length,
// so that writers can store two bytes unconditionally and advance by length.
// A table rather than a test, since whether a group is below 0x80 is a coin
// toss that a branch would mispredict half the time.
struct Utf8Form {
    std::uint8_t bytes[2];
    std::uint8_t length;
};

inline constexpr std::array<Utf8Form, 256> kUtf8Forms = [] {
    std::array<Utf8Form, 256> forms{};
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        if (symbol < 0x80) {
            forms[symbol] = {{static_cast<std::uint8_t>(symbol), 0}, 1};
        } else {
            forms[symbol] = {{static_cast<std::uint8_t>(0xC0 | (symbol >> 6)),
                              static_cast<std::uint8_t>(0x80 | (symbol & 0x3F))},
                             2};
        }
    }
    return forms;
}();

// What a byte says when a code point starts at it: how long a well-formed
// sequence starting with it is (1 for ASCII, 0 when the byte cannot start
// one), and the range its second byte must fall in. The tighter ranges after
// E0, ED, F0 and F4 are what rule out overlong forms, surrogates and values
// above U+10FFFF in one check; every later byte is any continuation byte.
struct Lead {
    std::uint8_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
    std::uint8_t unused = 0;  // four bytes, so that an entry is found by a shift
};

inline constexpr std::array<Lead, 256> kLeads = [] {
    std::array<Lead, 256> leads{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        Lead lead{0, 0, 0, 0};
        if (byte < 0x80) lead = {1, 0, 0, 0};
        if (byte >= 0xC2 && byte <= 0xDF) lead = {2, 0x80, 0xBF, 0};
        if (byte == 0xE0) lead = {3, 0xA0, 0xBF, 0};
        if (byte >= 0xE1 && byte <= 0xEF) lead = {3, 0x80, 0xBF, 0};
        if (byte == 0xED) lead = {3, 0x80, 0x9F, 0};
        if (byte == 0xF0) lead = {4, 0x90, 0xBF, 0};
        if (byte >= 0xF1 && byte <= 0xF3) lead = {4, 0x80, 0xBF, 0};
        if (byte == 0xF4) lead = {4, 0x80, 0x8F, 0};
        leads[byte] = lead;
    }
    return leads;
}();

inline bool is_continuation(unsigned byte) { return (byte & 0xC0) == 0x80; }

// The same tests on the eight bytes of a word at once: each gives a word
// with the top bit of every byte for which the test holds, and no other
// bit. Shifting a word left by one moves each byte's bit 6 to its own bit 7.
inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighBits = 0x80 * kOnes;

// Continuation bytes: top bits 10.
inline std::uint64_t continuation_bytes(std::uint64_t x) { return x & ~(x << 1) & kHighBits; }
// Lead bytes, or bytes that would be: top bits 11 (0xC0 and up).
inline std::uint64_t lead_bytes(std::uint64_t x) { return x & (x << 1) & kHighBits; }

}  // namespace fano_internal
