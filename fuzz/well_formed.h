// Checks shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fano/fano.h"

inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Whether the bytes are well-formed UTF-8 of code points below U+0100 only,
// which is what plaintexts and messages always are.
inline bool only_low_code_points(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint point = utf8_next(std::string_view(bytes).substr(i));
        if (point.value > 0xFF) return false;  // U+FFFD included
        i += point.length;
    }
    return true;
}
