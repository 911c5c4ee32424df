// The code table of a corpus, built the one way the challenge builds it.
#pragma once

#include <string_view>

#include "fano/fano.h"

inline Fano table_of(std::string_view corpus) {
    Fano table;
    table.Fano_init(corpus);
    return table;
}
