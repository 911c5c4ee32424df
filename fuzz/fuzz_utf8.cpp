// The UTF-8 walk against a second formulation of the same rule: take the
// sequence length from the lead byte's leading ones, gather the continuation
// bytes, and only then rule out overlong forms, surrogates and values above
// U+10FFFF by the value they give. And counting, every way this machine
// can (the vector loops settle every position on its own), against the
// walk's count.
#include <array>
#include <cstdint>
#include <string_view>

#include "fano/count.h"
#include "fano/fano.h"
#include "well_formed.h"

namespace {

CodePoint second_opinion(std::string_view bytes) {
    constexpr CodePoint ill_formed{0xFFFD, 1};
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    while (length < 8 && (lead & (0x80u >> length)) != 0) ++length;
    if (length == 0) return {lead, 1};
    if (length == 1 || length > 4 || bytes.size() < length) return ill_formed;

    std::uint32_t value = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) return ill_formed;
        value = (value << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length]) return ill_formed;
    if (value >= 0xD800 && value <= 0xDFFF) return ill_formed;
    if (value > 0x10FFFF) return ill_formed;
    return {value, length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::array<std::int64_t, 256> walked;
    walked.fill(1);
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint fast = utf8_next(bytes.substr(i));
        const CodePoint plain = second_opinion(bytes.substr(i));
        require(fast.value == plain.value && fast.length == plain.length,
                "both formulations read the same code point");
        ++walked[fast.value & 0xFF];
        i += fast.length;
    }
    Fano counted;
    counted.timesOfChars(bytes);
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        require(counted.codebook[symbol].freq == walked[symbol], "counting agrees with the walk");
    }
    for (const fano_internal::CountPath& path : fano_internal::count_paths()) {
        std::array<std::int64_t, 256> freq;
        freq.fill(1);
        path.count(bytes, freq.data());
        require(freq == walked, "every way of counting agrees with the walk");
    }
    return 0;
}
