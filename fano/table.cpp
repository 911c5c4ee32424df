// The code table: counting a corpus and assigning codes by splitting.
#include <cassert>
#include <cstdint>

#include "count.h"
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

// Counting takes the fastest way this machine has (fano/count.h); every
// way gives exactly the counts of the walk.
void Fano::timesOfChars(std::string_view file_content) {
    std::int64_t freq[256] = {};
    fano_internal::count_code_points(file_content, freq);
    for (std::size_t symbol = 0; symbol < 256; ++symbol) codebook[symbol].freq += freq[symbol];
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
