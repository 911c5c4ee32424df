// A deliberately plain decoder, written straight from the rule: expand the
// message into its bit text, then scan the symbols in order for a code equal
// to the pending bits, one bit at a time. Tests, fuzz targets and benchmarks
// hold the fast decoder to it.
#pragma once

#include <string>
#include <string_view>

#include "fano/fano.h"

inline std::string reference_decode(const Fano& table, std::string_view message) {
    const std::string bits = Bytes2Str(message);
    std::string plain;
    std::size_t start = 0;
    for (std::size_t end = 1; end <= bits.size(); ++end) {
        const std::string_view window(bits.data() + start, end - start);
        for (unsigned symbol = 0; symbol < 256; ++symbol) {
            const std::string& code = table.codebook[symbol].code;
            if (code.size() == window.size() && code == window) {
                append_utf8(plain, static_cast<std::uint8_t>(symbol));
                start = end;
                break;
            }
        }
    }
    return plain;
}
