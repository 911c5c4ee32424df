// The message form, the decoder and the encoder.
//
// The bit-text functions (Bytes2Str, Str2Bytes) state the message form
// plainly. Decode and Encode never build bit texts: they work on the message's
// 8-bit groups with machine words, since the operator tool runs them over
// whole files. Tests and fuzz targets hold them to the plain formulation.
#include "fano.h"

#include <cassert>
#include <cstring>
#include <vector>

namespace {

// The 8-bit groups a message carries: one per code point, its value modulo
// 256. An ASCII byte is its own group, which spares most bytes the walk.
std::string groups_of(std::string_view message) {
    std::string groups;
    groups.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte < 0x80) {
            groups.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        const CodePoint point = utf8_next(message.substr(i));
        groups.push_back(static_cast<char>(point.value & 0xFF));
        i += point.length;
    }
    return groups;
}

// A decoding tree with a lookup table in front of it. The table, indexed by
// the next kLookupBits bits, settles every code up to that length in one step;
// longer codes, which a skewed corpus produces (up to 255 bits), continue from
// the tree node the table names, one bit at a time.
class Decoder {
public:
    explicit Decoder(const Fano& table) {
        tree_.emplace_back();
        for (std::size_t symbol = 0; symbol < 256; ++symbol) {
            insert(static_cast<std::uint8_t>(symbol), table.codebook[symbol].code);
        }
    }

    std::string decode(std::string_view message) const {
        std::string groups = groups_of(message);
        const std::size_t total = groups.size() * 8;
        groups.append(8, '\0');  // so that peek can always load a whole word
        std::string plain;
        plain.reserve(groups.size() * 2);
        std::size_t pos = 0;
        while (pos < total) {
            const Entry entry = lookup_[peek(groups, pos, kLookupBits)];
            if (entry.kind == Entry::Leaf) {
                if (pos + entry.length > total) break;
                pos += entry.length;
                append_utf8(plain, static_cast<std::uint8_t>(entry.value));
                continue;
            }
            if (entry.kind == Entry::Dead || pos + kLookupBits > total) break;
            pos += kLookupBits;
            int symbol = -1;
            std::size_t node = entry.value;
            while (symbol < 0 && pos < total) {
                node = tree_[node].child[peek(groups, pos, 1)];
                ++pos;
                if (node == 0) break;
                symbol = tree_[node].symbol;
            }
            if (symbol < 0) break;
            append_utf8(plain, static_cast<std::uint8_t>(symbol));
        }
        return plain;
    }

private:
    static constexpr unsigned kLookupBits = 12;

    struct Node {
        std::size_t child[2] = {0, 0};  // 0 is "no child": the root is no one's child
        int symbol = -1;                // set on leaves
    };
    struct Entry {
        enum Kind : unsigned char { Dead, Leaf, Deeper } kind = Dead;
        unsigned char length = 0;  // of the code, on leaves
        std::size_t value = 0;     // the symbol on leaves, the node when deeper
    };

    // The n (1 to 57) bits from bit position pos on, as a number; the groups
    // must go on for 8 bytes past pos / 8.
    static std::size_t peek(const std::string& groups, std::size_t pos, unsigned n) {
        unsigned char bytes[8];
        std::memcpy(bytes, groups.data() + pos / 8, 8);
        std::uint64_t word = 0;
        for (const unsigned char byte : bytes) word = (word << 8) | byte;
        word <<= pos % 8;
        return static_cast<std::size_t>(word >> (64 - n));
    }

    void insert(std::uint8_t symbol, const std::string& code) {
        std::size_t node = 0;
        std::size_t prefix = 0;
        for (std::size_t depth = 0; depth < code.size(); ++depth) {
            const std::size_t bit = code[depth] == '1' ? 1 : 0;
            if (tree_[node].child[bit] == 0) {
                tree_[node].child[bit] = tree_.size();
                tree_.emplace_back();
            }
            node = tree_[node].child[bit];
            prefix = prefix * 2 + bit;
            if (depth + 1 == kLookupBits && code.size() > kLookupBits) {
                lookup_[prefix] = {Entry::Deeper, 0, node};
            }
        }
        tree_[node].symbol = symbol;
        if (!code.empty() && code.size() <= kLookupBits) {
            const unsigned spare = kLookupBits - static_cast<unsigned>(code.size());
            const std::size_t from = prefix << spare;
            for (std::size_t i = 0; i < (std::size_t{1} << spare); ++i) {
                lookup_[from + i] = {Entry::Leaf, static_cast<unsigned char>(code.size()), symbol};
            }
        }
    }

    std::vector<Node> tree_;
    std::vector<Entry> lookup_ = std::vector<Entry>(std::size_t{1} << kLookupBits);
};

// Collects bits most significant first and writes each full group of 8 as
// the UTF-8 form of its value.
class GroupWriter {
public:
    explicit GroupWriter(std::string& out) : out_(out) {}

    // Appends the low `length` (at most 57) bits of `bits`.
    void put(std::uint64_t bits, unsigned length) {
        assert(length <= 57 && pending_ < 8);
        buffer_ = (buffer_ << length) | bits;
        pending_ += length;
        while (pending_ >= 8) {
            pending_ -= 8;
            append_utf8(out_, static_cast<std::uint8_t>(buffer_ >> pending_));
        }
        buffer_ &= (std::uint64_t{1} << pending_) - 1;
    }

    void put_text(std::string_view bit_text) {
        for (const char c : bit_text) put(c == '1' ? 1u : 0u, 1);
    }

    // Bits still missing to complete the last group: 0 to 7.
    unsigned missing() const { return (8 - pending_) % 8; }

private:
    std::string& out_;
    std::uint64_t buffer_ = 0;
    unsigned pending_ = 0;
};

struct Packed {
    std::uint64_t bits = 0;
    unsigned length = 0;  // 0 when the code is too long to pack
};

Packed pack(const std::string& code) {
    if (code.size() > 57) return {};
    Packed packed{0, static_cast<unsigned>(code.size())};
    for (const char c : code) packed.bits = packed.bits * 2 + (c == '1' ? 1 : 0);
    return packed;
}

}  // namespace

std::string Bytes2Str(std::string_view Bytes) {
    std::string bits;
    for (const char group : groups_of(Bytes)) {
        for (int shift = 7; shift >= 0; --shift) {
            bits.push_back(((static_cast<unsigned char>(group) >> shift) & 1) != 0 ? '1' : '0');
        }
    }
    return bits;
}

std::string Str2Bytes(std::string_view cipher) {
    std::string message;
    GroupWriter writer(message);
    writer.put_text(cipher);
    writer.put(0, writer.missing());
    return message;
}

std::string Fano::Decode(std::string_view Bytes) const { return Decoder(*this).decode(Bytes); }

std::string Fano::Encode(std::string_view plain) const {
    std::array<Packed, 256> packed;
    for (std::size_t symbol = 0; symbol < 256; ++symbol)
        packed[symbol] = pack(codebook[symbol].code);

    std::string message;
    message.reserve(plain.size());
    GroupWriter writer(message);
    for (const char c : plain) {
        const auto symbol = static_cast<unsigned char>(c);
        if (packed[symbol].length != 0) {
            writer.put(packed[symbol].bits, packed[symbol].length);
        } else {
            writer.put_text(codebook[symbol].code);
        }
    }

    // Zeros are the plain padding, but when they spell symbol 0's code (all
    // zeros) the receiver would decode extra zero bytes after the plaintext.
    // The start of any code longer than the gap completes no code, and one
    // exists: a full tree with 256 leaves is deeper than 7.
    const unsigned gap = writer.missing();
    if (codebook[0].code.size() > gap) {
        writer.put(0, gap);
    } else {
        for (const Character& record : codebook) {
            if (record.code.size() > gap) {
                writer.put_text(std::string_view(record.code).substr(0, gap));
                break;
            }
        }
    }
    return message;
}
