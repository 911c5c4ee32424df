// The properties every code table must have, checked from its codes alone.
// Shared by the tests and the fuzz targets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fano/fano.h"

// Returns an empty string for a sound table, else what is wrong with it.
inline std::string table_fault(const Fano& table) {
    // The Kraft sum, scaled by 2^255, in 320 bits: exactly 2^255 when the
    // codes are complete.
    std::array<std::uint64_t, 5> kraft{};
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        const std::string& code = table.codebook[symbol].code;
        const std::string which = "symbol " + std::to_string(symbol);
        if (code.empty()) return which + " has no code";
        if (code.size() > 255) return which + " has a code longer than 255 bits";
        if (code.find_first_not_of("01") != std::string::npos) return which + " has a non-bit";
        if (symbol > 0) {
            const std::string& before = table.codebook[symbol - 1].code;
            if (!(before < code)) return which + " breaks byte order";
            if (code.compare(0, before.size(), before) == 0)
                return which + " breaks prefix-freedom";
        }
        const std::size_t bit = 255 - code.size();
        std::uint64_t add = std::uint64_t{1} << (bit % 64);
        for (std::size_t word = bit / 64; word < kraft.size(); ++word, add = 1) {
            kraft[word] += add;
            if (kraft[word] >= add) break;  // no carry into the next word
        }
    }
    if (kraft != std::array<std::uint64_t, 5>{0, 0, 0, std::uint64_t{1} << 63, 0}) {
        return "the codes are not complete (Kraft sum is not 1)";
    }
    if (table.codebook[0].code.find('1') != std::string::npos) return "symbol 0 is not all zeros";
    if (table.codebook[255].code.find('0') != std::string::npos)
        return "symbol 255 is not all ones";
    return "";
}
