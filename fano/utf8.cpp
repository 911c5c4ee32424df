// The UTF-8 walk that counting and decoding share, and writing a symbol.
#include "utf8.h"

#include <cassert>

#include "fano.h"

using fano_internal::is_continuation;
using fano_internal::kLeads;
using fano_internal::kUtf8Forms;

CodePoint utf8_next(std::string_view bytes) {
    assert(!bytes.empty());
    constexpr CodePoint ill_formed{0xFFFD, 1};
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x80) return {first, 1};

    const auto lead = kLeads[first];
    if (lead.length == 0 || bytes.size() < lead.length) return ill_formed;
    const auto second = static_cast<unsigned char>(bytes[1]);
    if (second < lead.second_min || second > lead.second_max) return ill_formed;

    std::uint32_t value = first & (0xFFu >> (lead.length + 1));
    value = (value << 6) | (second & 0x3Fu);
    for (std::size_t i = 2; i < lead.length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if (!is_continuation(next)) return ill_formed;
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, lead.length};
}

void append_utf8(std::string& out, std::uint8_t symbol) {
    const auto& form = kUtf8Forms[symbol];
    out.append(reinterpret_cast<const char*>(form.bytes), form.length);
}
