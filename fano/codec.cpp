// The message form, the decoder and the encoder.
//
// The bit-text functions (Bytes2Str, Str2Bytes) state the message form
// plainly. Decode and Encode never build bit texts: they work on the message's
// 8-bit groups with machine words and tables, since the operator tool runs
// them over whole files. Tests and fuzz targets hold them to the plain
// formulation.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "fano.h"

namespace {

// A symbol's UTF-8 form (one or two bytes, in memory order) and its length,
// so that writers can store two bytes unconditionally and advance by length.
struct Utf8Form {
    std::uint8_t bytes[2];
    std::uint8_t length;
};

// A table rather than a test, since whether a group is below 0x80 is a coin
// toss that a branch would mispredict half the time.
constexpr std::array<Utf8Form, 256> kUtf8Forms = [] {
    std::array<Utf8Form, 256> forms{};
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        if (symbol < 0x80) {
            forms[symbol] = {{static_cast<std::uint8_t>(symbol), 0}, 1};
        } else {
            forms[symbol] = {{static_cast<std::uint8_t>(0xC0 | (symbol >> 6)),
                              static_cast<std::uint8_t>(0x80 | (symbol & 0x3F))},
                             2};
        }
    }
    return forms;
}();

const Utf8Form& utf8_form(unsigned symbol) { return kUtf8Forms[symbol & 0xFF]; }

// Zero bytes after the groups of a message, so that readers may load whole
// words ahead of where they are.
constexpr std::size_t kSlack = 16;

// The 8-bit groups a message carries, one per code point (its value modulo
// 256), followed by kSlack zero bytes. The common code points, ASCII and
// U+0080 to U+00FF, are read without branching on which of the two they are;
// anything else takes the full walk.
std::string groups_of(std::string_view message) {
    std::string groups(message.size() + kSlack, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(message.data());
    auto* out = reinterpret_cast<unsigned char*>(groups.data());
    const std::size_t size = message.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < size;) {
        if (i + 1 < size) {
            const unsigned lead = in[i];
            const unsigned next = in[i + 1];
            const bool pair = (lead & 0xFE) == 0xC2 && (next & 0xC0) == 0x80;
            if (pair || lead < 0x80) {
                out[count++] = static_cast<unsigned char>(
                    pair ? 0x80 | ((lead & 1) << 6) | (next & 0x3F) : lead);
                i += pair ? 2 : 1;
                continue;
            }
        }
        const CodePoint point = utf8_next(message.substr(i));
        out[count++] = static_cast<unsigned char>(point.value & 0xFF);
        i += point.length;
    }
    groups.resize(count + kSlack);
    return groups;
}

std::uint64_t load_big_endian(const unsigned char* bytes) {
    unsigned char word[8];
    std::memcpy(word, bytes, 8);
    std::uint64_t value = 0;
    for (const unsigned char byte : word) value = (value << 8) | byte;
    return value;
}

// A decoding tree, and for long messages a table in front of it.
//
// Short messages, such as the challenge's 500 bytes, walk the tree one bit at
// a time: building the table would cost a process more than it saves. Long
// messages take the table, indexed by the next kLookupBits bits, which settles
// as many whole codes as those bits hold (while their UTF-8 forms fit in four
// bytes), so that text with short codes takes several symbols per step. Codes
// longer than the table, which a skewed corpus produces (up to 255 bits), and
// the last few bits go through the tree.
class Decoder {
public:
    explicit Decoder(const Fano& table) : table_(table) {
        tree_.emplace_back();
        for (unsigned symbol = 0; symbol < 256; ++symbol) {
            insert(static_cast<std::uint8_t>(symbol), table.codebook[symbol].code);
        }
    }

    std::string decode(std::string_view message) const {
        const std::string groups = groups_of(message);
        const auto* bits = reinterpret_cast<const unsigned char*>(groups.data());
        const std::size_t total = (groups.size() - kSlack) * 8;
        std::string plain;
        plain.reserve(groups.size() * 2);
        std::size_t pos = 0;
        if (total / 8 < kTableFrom) {
            while (walk_one(bits, pos, total, plain)) {
            }
            return plain;
        }
        const std::vector<Entry> lookup = build_lookup();
        do {
            pos = run_table(lookup.data(), bits, pos, total, plain);
        } while (walk_one(bits, pos, total, plain));
        return plain;
    }

private:
    static constexpr unsigned kLookupBits = 12;
    static constexpr std::size_t kTableFrom = 1024;  // groups, past any challenge message

    struct Node {
        std::uint16_t child[2] = {0, 0};  // 0 is "no child": the root is no one's child
        std::int16_t symbol = -1;         // set on leaves
    };
    // Eight bytes, so that the table stays within the first-level cache.
    struct Entry {
        std::uint8_t out[4] = {};     // the symbols' UTF-8 forms
        std::uint8_t out_length = 0;  // bytes of `out` that count; 0 if no code fits
        std::uint8_t bits = 0;        // bits the codes take
        std::uint8_t unused[2] = {};
    };

    void insert(std::uint8_t symbol, const std::string& code) {
        std::size_t node = 0;
        for (const char c : code) {
            const std::size_t bit = c == '1' ? 1 : 0;
            if (tree_[node].child[bit] == 0) {
                assert(tree_.size() < 65536);  // 511 nodes for 256 codes from Fano_init
                tree_[node].child[bit] = static_cast<std::uint16_t>(tree_.size());
                tree_.emplace_back();
            }
            node = tree_[node].child[bit];
        }
        tree_[node].symbol = symbol;
    }

    // Decodes one code from bit pos on, walking the tree. False when the bits
    // end before a code does (or spell none), which ends the decoding.
    bool walk_one(const unsigned char* bits, std::size_t& pos, std::size_t total,
                  std::string& plain) const {
        std::size_t node = 0;
        do {
            if (pos == total) return false;
            node = tree_[node].child[(bits[pos / 8] >> (7 - pos % 8)) & 1];
            ++pos;
            if (node == 0) return false;
        } while (tree_[node].symbol < 0);
        append_utf8(plain, static_cast<std::uint8_t>(tree_[node].symbol));
        return true;
    }

    // First the entries of single codes, then each extended by the codes that
    // follow within the same bits. A following code is settled when it fits
    // in the known bits: the entry read with the unknown bits as zeros then
    // names a code no longer than the known bits, whatever those bits are.
    std::vector<Entry> build_lookup() const {
        constexpr std::size_t size = std::size_t{1} << kLookupBits;
        std::vector<Entry> single(size);
        for (unsigned symbol = 0; symbol < 256; ++symbol) {
            const std::string& code = table_.codebook[symbol].code;
            if (code.empty() || code.size() > kLookupBits) continue;
            std::size_t prefix = 0;
            for (const char c : code) prefix = prefix * 2 + (c == '1' ? 1 : 0);
            const unsigned spare = kLookupBits - static_cast<unsigned>(code.size());
            const Utf8Form& form = utf8_form(symbol);
            const Entry leaf{{form.bytes[0], form.bytes[1], 0, 0},
                             form.length,
                             static_cast<std::uint8_t>(code.size())};
            for (std::size_t i = 0; i < (std::size_t{1} << spare); ++i) {
                single[(prefix << spare) + i] = leaf;
            }
        }
        std::vector<Entry> lookup(size);
        for (std::size_t index = 0; index < size; ++index) {
            Entry entry = single[index];
            while (entry.out_length != 0 && entry.bits < kLookupBits) {
                const Entry& next = single[(index << entry.bits) & (size - 1)];
                if (next.out_length == 0 || next.bits > kLookupBits - entry.bits ||
                    entry.out_length + next.out_length > 4) {
                    break;
                }
                std::memcpy(entry.out + entry.out_length, next.out, next.out_length);
                entry.out_length = static_cast<std::uint8_t>(entry.out_length + next.out_length);
                entry.bits = static_cast<std::uint8_t>(entry.bits + next.bits);
            }
            lookup[index] = entry;
        }
        return lookup;
    }

    // Decodes from bit pos on through the table, until a code longer than
    // the table or the last whole word of the message; returns where it
    // stopped.
    static std::size_t run_table(const Entry* lookup, const unsigned char* bits, std::size_t pos,
                                 std::size_t total, std::string& plain) {
        // Symbols go to a small buffer first and join the plaintext in
        // chunks: the loop then touches nothing but locals.
        constexpr std::size_t kChunk = 16 * 1024;
        unsigned char chunk[kChunk + 16];
        std::size_t written = 0;

        // The next bits wait, most significant first, in a machine word that
        // is topped up to at least 56 bits without a branch, enough for two
        // steps; so a step depends on the one before only through a shift.
        const unsigned char* next = bits + pos / 8;
        const unsigned char* const last_load =
            bits + total / 8 - std::min<std::size_t>(total / 8, 8);
        std::uint64_t buffer = load_big_endian(next) << (pos % 8);
        unsigned buffered = 56 - static_cast<unsigned>(pos % 8);
        next += 7;
        bool stuck = false;
        while (next < last_load && !stuck) {
            buffer |= load_big_endian(next) >> buffered;
            next += (63 - buffered) / 8;
            buffered |= 56;
            if (written > kChunk) {
                plain.append(reinterpret_cast<const char*>(chunk), written);
                written = 0;
            }
            for (int step = 0; step < 2; ++step) {
                const Entry entry = lookup[buffer >> (64 - kLookupBits)];
                if (entry.out_length == 0) {
                    stuck = true;
                    break;
                }
                std::memcpy(chunk + written, entry.out, 4);
                written += entry.out_length;
                buffer <<= entry.bits;
                buffered -= entry.bits;
            }
        }
        plain.append(reinterpret_cast<const char*>(chunk), written);
        return static_cast<std::size_t>(next - bits) * 8 - buffered;
    }

    const Fano& table_;
    std::vector<Node> tree_;
};

// Packs bits, most significant first, into 8-bit groups in a buffer that the
// caller sizes: 8 bytes of slack past the last group, since every call
// stores a whole word. No call branches on how many groups it completes.
class BitPacker {
public:
    explicit BitPacker(unsigned char* out) : out_(out), start_(out) {}

    // Appends the low `length` (0 to 57) bits of `bits`.
    void put(std::uint64_t bits, unsigned length) {
        assert(length <= 57 && pending_ < 8);
        if (length == 0) return;
        buffer_ = (buffer_ << length) | bits;
        pending_ += length;
        const std::uint64_t aligned = buffer_ << (64 - pending_);
        unsigned char word[8];
        for (int i = 0; i < 8; ++i) word[i] = static_cast<unsigned char>(aligned >> (56 - 8 * i));
        std::memcpy(out_, word, 8);
        out_ += pending_ / 8;
        pending_ %= 8;
    }

    void put_text(std::string_view bit_text) {
        for (const char c : bit_text) put(c == '1' ? 1u : 0u, 1);
    }

    // Bits still missing to complete the last group: 0 to 7.
    unsigned missing() const { return (8 - pending_) % 8; }

    // Hands over the whole groups packed so far and starts the buffer anew;
    // a partial group stays pending.
    std::string_view take() {
        const std::string_view groups(reinterpret_cast<const char*>(start_),
                                      static_cast<std::size_t>(out_ - start_));
        out_ = start_;
        return groups;
    }

private:
    unsigned char* out_;
    unsigned char* start_;
    std::uint64_t buffer_ = 0;
    unsigned pending_ = 0;
};

// Appends each group as the UTF-8 form of its value, through a small buffer
// so that the message is written once, not cleared and then written.
void append_as_utf8(std::string& message, std::string_view groups) {
    constexpr std::size_t kPiece = 4096;
    unsigned char piece[2 * kPiece + 1];
    while (!groups.empty()) {
        const std::string_view now = groups.substr(0, kPiece);
        unsigned char* out = piece;
        for (const char group : now) {
            const Utf8Form& form = utf8_form(static_cast<unsigned char>(group));
            std::memcpy(out, form.bytes, 2);
            out += form.length;
        }
        message.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(out - piece));
        groups.remove_prefix(now.size());
    }
}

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

void append_utf8(std::string& out, std::uint8_t symbol) {
    const Utf8Form& form = utf8_form(symbol);
    out.append(reinterpret_cast<const char*>(form.bytes), form.length);
}

// The plain walk, one code point at a time: the decoder's quick reading of
// the same groups is checked against this.
std::string Bytes2Str(std::string_view Bytes) {
    std::string bits;
    while (!Bytes.empty()) {
        const CodePoint point = utf8_next(Bytes);
        for (int shift = 7; shift >= 0; --shift)
            bits.push_back(((point.value >> shift) & 1) != 0 ? '1' : '0');
        Bytes.remove_prefix(point.length);
    }
    return bits;
}

std::string Str2Bytes(std::string_view cipher) {
    std::vector<unsigned char> groups(cipher.size() / 8 + 16);
    BitPacker packer(groups.data());
    packer.put_text(cipher);
    packer.put(0, packer.missing());
    std::string message;
    append_as_utf8(message, packer.take());
    return message;
}

std::string Fano::Decode(std::string_view Bytes) const { return Decoder(*this).decode(Bytes); }

std::string Fano::Encode(std::string_view plain) const {
    std::array<Packed, 256> packed;
    std::size_t longest = 0;
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        packed[symbol] = pack(codebook[symbol].code);
        longest = std::max(longest, codebook[symbol].code.size());
    }

    // The plaintext goes through in blocks, so that the groups of one block
    // stay in cache on their way to UTF-8.
    constexpr std::size_t kBlock = 16 * 1024;
    std::vector<unsigned char> groups(std::min(kBlock, plain.size()) * longest / 8 + 16);
    BitPacker packer(groups.data());
    std::string message;
    message.reserve(plain.size() + plain.size() / 2);
    const auto put_one = [&](unsigned char c) {
        if (packed[c].length != 0) {
            packer.put(packed[c].bits, packed[c].length);
        } else {
            packer.put_text(codebook[c].code);
        }
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
    for (std::size_t from = 0; from < plain.size(); from += kBlock) {
        const std::size_t end = std::min(plain.size(), from + kBlock);
        std::size_t i = from;
        // Four codes joined first, apart from the packer, when they fit in
        // one put: the packer's chain of shifts then runs a quarter as often.
        for (; i + 4 <= end; i += 4) {
            const Packed a = packed[bytes[i]], b = packed[bytes[i + 1]];
            const Packed c = packed[bytes[i + 2]], d = packed[bytes[i + 3]];
            const unsigned length = a.length + b.length + c.length + d.length;
            if (a.length == 0 || b.length == 0 || c.length == 0 || d.length == 0 || length > 57) {
                for (std::size_t k = i; k < i + 4; ++k) put_one(bytes[k]);
                continue;
            }
            const std::uint64_t ab = (a.bits << b.length) | b.bits;
            const std::uint64_t cd = (c.bits << d.length) | d.bits;
            packer.put((ab << (c.length + d.length)) | cd, length);
        }
        for (; i < end; ++i) put_one(bytes[i]);
        append_as_utf8(message, packer.take());
    }

    // Zeros are the plain padding, but when they spell symbol 0's code (all
    // zeros) the receiver would decode extra zero bytes after the plaintext.
    // The start of any code longer than the gap completes no code, and one
    // exists: a full tree with 256 leaves is deeper than 7.
    const unsigned gap = packer.missing();
    if (codebook[0].code.size() > gap) {
        packer.put(0, gap);
    } else {
        for (const Character& record : codebook) {
            if (record.code.size() > gap) {
                packer.put_text(std::string_view(record.code).substr(0, gap));
                break;
            }
        }
    }
    append_as_utf8(message, packer.take());
    return message;
}
