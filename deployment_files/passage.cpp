// The rule for a passage file.
#include <cstdio>

#include "deployment_files/files.h"

namespace deployment {

Passage read_passage(std::string_view file_bytes) {
    std::string_view text = file_bytes;
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with("\n")) {
        text.remove_suffix(1);
    }
    // An empty passage would open the gate to an empty message.
    if (text.empty()) return {"", "is empty"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte > 0x7E) {
            char problem[160];
            std::snprintf(problem, sizeof problem,
                          "holds the byte 0x%02X at offset %zu; only printable ASCII (0x20 to "
                          "0x7E) and one trailing line end are allowed",
                          byte, i);
            return {"", problem};
        }
    }
    return {std::string(text), ""};
}

}  // namespace deployment
