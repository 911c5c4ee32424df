// The code table: counting a corpus and assigning codes by splitting.
#include <cassert>
#include <cstring>

#include "fano.h"

Fano::Fano(std::string_view file_content) { Fano_init(file_content); }

void Fano::Fano_init(std::string_view file_content) {
    for (int i = 0; i < 256; ++i) {
        Character& record = codebook[static_cast<std::size_t>(i)];
        record.name.clear();
        append_utf8(record.name, static_cast<std::uint8_t>(i));
        record.code.clear();
        record.freq = 1;
    }
    timesOfChars(file_content);
    fano_generate(0, 255);
}

void Fano::timesOfChars(std::string_view file_content) {
    // Four sub-histograms, so that runs of one byte value do not stall on a
    // single counter; eight ASCII bytes at a time skip the UTF-8 walk, which
    // matters for the text corpora this is usually given. The counters are
    // 32 bits wide, to stay in the first-level cache, so they are emptied
    // into freq after every slice of at most 2^30 bytes.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    const auto* data = reinterpret_cast<const unsigned char*>(file_content.data());
    const std::size_t size = file_content.size();
    std::size_t i = 0;
    while (i < size) {
        std::uint32_t counts[4][256] = {};
        const std::size_t slice_end = size - i > kSlice ? i + kSlice : size;
        while (i < slice_end) {
            if (size - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, data + i, 8);
                if ((word & 0x8080808080808080u) == 0) {
                    for (std::size_t k = 0; k < 8; ++k) ++counts[k & 3][data[i + k]];
                    i += 8;
                    continue;
                }
            }
            const CodePoint point = utf8_next(file_content.substr(i));
            ++counts[0][point.value & 0xFF];
            i += point.length;
        }
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            codebook[symbol].freq += std::int64_t{counts[0][symbol]} + counts[1][symbol] +
                                     counts[2][symbol] + counts[3][symbol];
        }
    }
}

void Fano::fano_generate(int a, int b) {
    assert(0 <= a && a <= b && b <= 255);
    if (b - a < 1) return;
    const auto freq = [this](int symbol) {
        return codebook[static_cast<std::size_t>(symbol)].freq;
    };

    std::int64_t total = 0;
    for (int i = a; i <= b; ++i) total += freq(i);

    // Prefix sums rise strictly, so the imbalance falls and then rises; "<="
    // hands a tie to the later symbol.
    int split = a;
    std::int64_t sum = freq(a);
    std::int64_t best = sum * 2 > total ? sum * 2 - total : total - sum * 2;
    for (int j = a + 1; j <= b; ++j) {
        sum += freq(j);
        const std::int64_t imbalance = sum * 2 > total ? sum * 2 - total : total - sum * 2;
        if (imbalance <= best) {
            split = j;
            best = imbalance;
        }
    }
    assert(split < b);

    for (int k = a; k <= b; ++k) {
        codebook[static_cast<std::size_t>(k)].code.push_back(k <= split ? '0' : '1');
    }
    fano_generate(a, split);
    fano_generate(split + 1, b);
}
