// The rule for a flag file, shared by the supervisor and the operator tool.
#include <string>

#include "challenge.h"

namespace challenge {

namespace {

std::string at_offset(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

Flag read_flag(std::string_view file_bytes) {
    std::string_view text = file_bytes;
    if (text.ends_with('\n')) text.remove_suffix(1);
    // An empty or blank flag is one anyone could submit.
    if (text.empty()) return {"", "is empty"};
    if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
        return {"", "is only whitespace"};
    }
    if (const std::size_t cr = text.find('\r'); cr != std::string_view::npos) {
        return {"", "holds a carriage return" + at_offset(cr) +
                        "; write the flag with a plain line feed at most"};
    }
    if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos) {
        return {"", "is more than one line (a line feed" + at_offset(lf) +
                        "); only one trailing line feed is allowed"};
    }
    return {std::string(text), ""};
}

}  // namespace challenge
