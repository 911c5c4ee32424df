// Any corpus gives a sound code table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fano/fano.h"
#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fano table(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string fault = table_fault(table);
    if (!fault.empty()) {
        std::fprintf(stderr, "unsound table: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
