// The plain byte histogram that counting is measured against: four 32-bit
// sub-histograms, so that runs of one byte value do not stall on a single
// counter, and nothing of UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

using Histogram = std::uint32_t[4][256];

inline void histogram(std::string_view text, Histogram& counts) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < text.size(); ++i) ++counts[0][data[i]];
}
