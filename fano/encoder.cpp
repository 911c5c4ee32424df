// The encoder: a plaintext's codes packed into 8-bit groups, written as
// UTF-8, with padding that never spells an extra symbol.
#include <algorithm>
#include <vector>

#include "fano.h"
#include "packer.h"

using fano_internal::append_as_utf8;
using fano_internal::BitPacker;
using fano_internal::kMaxPut;

namespace {

// A code as a machine word, so that packing it is one shift and one OR.
struct PackedCode {
    std::uint64_t bits = 0;
    unsigned length = 0;  // 0 when the code is too long for one put
};
using PackedCodes = std::array<PackedCode, 256>;

PackedCodes pack_codes(const Fano& table) {
    PackedCodes packed;
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        const std::string& code = table.codebook[symbol].code;
        if (code.size() > kMaxPut) continue;
        packed[symbol].length = static_cast<unsigned>(code.size());
        for (const char c : code)
            packed[symbol].bits = packed[symbol].bits * 2 + (c == '1' ? 1 : 0);
    }
    return packed;
}

std::size_t longest_code(const Fano& table) {
    std::size_t longest = 0;
    for (const Character& record : table.codebook) longest = std::max(longest, record.code.size());
    return longest;
}

// Packs the codes of every byte of `block`. Four codes are joined first,
// apart from the packer, when they fit in one put: the packer's chain of
// shifts then runs a quarter as often.
void pack_block(const Fano& table, const PackedCodes& packed, std::string_view block,
                BitPacker& packer) {
    const auto put_one = [&](unsigned char c) {
        if (packed[c].length != 0) {
            packer.put(packed[c].bits, packed[c].length);
        } else {
            packer.put_text(table.codebook[c].code);
        }
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    std::size_t i = 0;
    for (; i + 4 <= block.size(); i += 4) {
        const PackedCode a = packed[bytes[i]], b = packed[bytes[i + 1]];
        const PackedCode c = packed[bytes[i + 2]], d = packed[bytes[i + 3]];
        const unsigned length = a.length + b.length + c.length + d.length;
        if (a.length == 0 || b.length == 0 || c.length == 0 || d.length == 0 || length > kMaxPut) {
            for (std::size_t k = i; k < i + 4; ++k) put_one(bytes[k]);
            continue;
        }
        const std::uint64_t ab = (a.bits << b.length) | b.bits;
        const std::uint64_t cd = (c.bits << d.length) | d.bits;
        packer.put((ab << (c.length + d.length)) | cd, length);
    }
    for (; i < block.size(); ++i) put_one(bytes[i]);
}

}  // namespace

std::string Fano::padding(unsigned gap) const {
    if (codebook[0].code.size() > gap) return std::string(gap, '0');
    for (const Character& record : codebook) {
        if (record.code.size() > gap) return record.code.substr(0, gap);
    }
    return std::string(gap, '0');  // a table without codes: there are no bits to pad
}

std::string Fano::Encode(std::string_view plain) const {
    const PackedCodes packed = pack_codes(*this);

    // The plaintext goes through in blocks, so that the groups of one block
    // stay in cache on their way to UTF-8.
    constexpr std::size_t kBlock = 16 * 1024;
    std::vector<unsigned char> groups(std::min(kBlock, plain.size()) * longest_code(*this) / 8 +
                                      16);
    BitPacker packer(groups.data());
    std::string message;
    message.reserve(plain.size() + plain.size() / 2);
    for (std::size_t from = 0; from < plain.size(); from += kBlock) {
        pack_block(*this, packed, plain.substr(from, kBlock), packer);
        append_as_utf8(message, packer.take());
    }
    packer.put_text(padding(packer.missing()));
    append_as_utf8(message, packer.take());
    return message;
}
