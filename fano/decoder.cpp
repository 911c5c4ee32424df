// The decoder: a message's 8-bit groups cut into codes, by a tree for short
// messages and by a multi-symbol table for long ones.
//
// Short messages, such as the challenge's, walk the tree one bit at a time:
// building the table would cost a process more than it saves. From
// kTableFrom groups on, the table settles as many whole codes per step as
// kLookupBits bits hold, so that text with short codes takes several symbols
// per step. Codes longer than the table (a skewed corpus makes codes of up to
// 255 bits) and the last bits of a message go through the tree.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "fano.h"
#include "utf8.h"

using fano_internal::kUtf8Forms;

namespace {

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

// The bits a table is indexed by, and its size.
constexpr unsigned kLookupBits = 12;
constexpr std::size_t kLookupSize = std::size_t{1} << kLookupBits;
// The most plaintext bytes one entry writes: two symbols of two bytes, or
// up to four of one.
constexpr unsigned kEntryOutput = 4;
// Messages shorter than this many groups, which includes every message the
// challenge reads, decode by the tree alone.
constexpr std::size_t kTableFrom = 1024;

// One entry of the lookup table, indexed by the next kLookupBits bits of the
// message, most significant first. Eight bytes, so that the 4096 entries
// (32 KiB) stay within the first-level cache.
struct Entry {
    // The plaintext these bits decode to: the UTF-8 forms of one or more
    // whole codes, in order. Always copied whole; only `out_length` count.
    std::uint8_t out[kEntryOutput] = {};
    // Bytes of `out` that count. 0: the bits begin no code of at most
    // kLookupBits bits, so the tree must take this step.
    std::uint8_t out_length = 0;
    // Message bits the codes take: at most kLookupBits.
    std::uint8_t bits = 0;
    std::uint8_t unused[2] = {};
};
static_assert(sizeof(Entry) == 8);

// The entries of single codes. A code c of length n <= kLookupBits fills
// the 2^(kLookupBits - n) entries whose index begins with c, whatever bits
// follow it.
std::vector<Entry> single_code_entries(const Fano& table) {
    std::vector<Entry> single(kLookupSize);
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const std::string& code = table.codebook[symbol].code;
        if (code.empty() || code.size() > kLookupBits) continue;
        std::size_t prefix = 0;
        for (const char c : code) prefix = prefix * 2 + (c == '1' ? 1 : 0);
        const unsigned spare = kLookupBits - static_cast<unsigned>(code.size());
        const auto& form = kUtf8Forms[symbol];
        const Entry leaf{{form.bytes[0], form.bytes[1], 0, 0},
                         form.length,
                         static_cast<std::uint8_t>(code.size())};
        std::fill_n(single.begin() + static_cast<std::ptrdiff_t>(prefix << spare),
                    std::size_t{1} << spare, leaf);
    }
    return single;
}

// The lookup table: each single-code entry extended by the codes that
// follow it within the same kLookupBits bits. For the entry at `index`:
//
//   1. Start from single[index]: one code of `bits` bits, or none.
//   2. The bits after the codes so far are the low kLookupBits - bits bits
//      of index, the rest unknown. Look them up with the unknown bits read
//      as zeros: next = single[(index << bits) mod kLookupSize].
//   3. Take `next` only if it names a code (out_length != 0), that code
//      fits in the known bits (next.bits <= kLookupBits - bits) and its
//      output still fits in `out`. A code that fits in the known bits is
//      settled by them, whatever the unknown bits are, since single[]
//      gives the same code for every index that begins with it.
//   4. Append its output and bits; repeat from 2 until one of the three
//      conditions fails.
std::vector<Entry> build_lookup(const Fano& table) {
    const std::vector<Entry> single = single_code_entries(table);
    std::vector<Entry> lookup(kLookupSize);
    for (std::size_t index = 0; index < kLookupSize; ++index) {
        Entry entry = single[index];
        while (entry.out_length != 0 && entry.bits < kLookupBits) {
            const Entry& next = single[(index << entry.bits) & (kLookupSize - 1)];
            if (next.out_length == 0 || next.bits > kLookupBits - entry.bits ||
                entry.out_length + next.out_length > kEntryOutput) {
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

// The decoding tree: 511 nodes for the 256 codes of a built table.
class Tree {
public:
    explicit Tree(const Fano& table) {
        nodes_.emplace_back();
        for (unsigned symbol = 0; symbol < 256; ++symbol) {
            insert(static_cast<std::uint8_t>(symbol), table.codebook[symbol].code);
        }
    }

    // Decodes one code from bit `pos` of `groups` on. False when the bits
    // end (at `total`) before a code does, or spell none, which ends the
    // decoding.
    bool walk_one(const unsigned char* groups, std::size_t& pos, std::size_t total,
                  std::string& plain) const {
        std::size_t node = 0;
        do {
            if (pos == total) return false;
            node = nodes_[node].child[(groups[pos / 8] >> (7 - pos % 8)) & 1];
            ++pos;
            if (node == 0) return false;
        } while (nodes_[node].symbol < 0);
        append_utf8(plain, static_cast<std::uint8_t>(nodes_[node].symbol));
        return true;
    }

private:
    struct Node {
        std::uint16_t child[2] = {0, 0};  // 0 is "no child": the root is no one's child
        std::int16_t symbol = -1;         // set on leaves
    };

    void insert(std::uint8_t symbol, const std::string& code) {
        std::size_t node = 0;
        for (const char c : code) {
            const std::size_t bit = c == '1' ? 1 : 0;
            if (nodes_[node].child[bit] == 0) {
                assert(nodes_.size() < 65536);  // 511 nodes for 256 codes from Fano_init
                nodes_[node].child[bit] = static_cast<std::uint16_t>(nodes_.size());
                nodes_.emplace_back();
            }
            node = nodes_[node].child[bit];
        }
        nodes_[node].symbol = symbol;
    }

    std::vector<Node> nodes_;
};

// Decodes from bit `pos` of `groups` on through the lookup table, until an
// entry names no code or the last whole word of the message; returns the
// bit where it stopped, for the tree to go on from.
//
// The bit buffer. `buffer` holds the next message bits, most significant
// first, of which the top `buffered` are counted; `next` points to the
// first message byte not yet counted. The bits below the counted ones are
// not garbage: they are the message bits that follow, or zeros, since the
// buffer only ever shifts left. So a refill may OR a fresh 8-byte load in
// right after the counted bits, and the bits it overlaps are equal.
//
// The refill, without a branch. Write buffered = 8q + r with r < 8 and
// buffered <= 63. The load brings 64 bits, of which the whole bytes that fit
// below the counted bits are k = (63 - buffered) / 8 = 7 - q, since
// 56 <= 63 - r <= 63. Counting them gives buffered + 8k = 56 + r, which is
// buffered | 56 because buffered < 64. So after every refill 56 to 63 bits
// are counted: enough for kSteps entries of at most kLookupBits bits each.
std::size_t run_table(const Entry* lookup, const unsigned char* groups, std::size_t pos,
                      std::size_t total, std::string& plain) {
    constexpr unsigned kRefilled = 56;  // the fewest counted bits after a refill
    constexpr int kSteps = 2;
    static_assert(kSteps * kLookupBits <= kRefilled);
    // Symbols go to a small buffer first and join the plaintext in chunks:
    // the loop then touches nothing but locals.
    constexpr std::size_t kChunk = 16 * 1024;
    unsigned char chunk[kChunk + kSteps * kEntryOutput];
    std::size_t written = 0;

    const unsigned char* next = groups + pos / 8;
    const unsigned char* const last_load = groups + total / 8 - std::min<std::size_t>(total / 8, 8);
    std::uint64_t buffer = load_big_endian(next) << (pos % 8);
    unsigned buffered = kRefilled - static_cast<unsigned>(pos % 8);
    next += kRefilled / 8;
    bool stuck = false;
    while (next < last_load && !stuck) {
        buffer |= load_big_endian(next) >> buffered;
        next += (63 - buffered) / 8;
        buffered |= kRefilled;
        if (written > kChunk) {
            plain.append(reinterpret_cast<const char*>(chunk), written);
            written = 0;
        }
        for (int step = 0; step < kSteps; ++step) {
            const Entry entry = lookup[buffer >> (64 - kLookupBits)];
            if (entry.out_length == 0) {
                stuck = true;
                break;
            }
            std::memcpy(chunk + written, entry.out, kEntryOutput);
            written += entry.out_length;
            buffer <<= entry.bits;
            buffered -= entry.bits;
        }
    }
    plain.append(reinterpret_cast<const char*>(chunk), written);
    return static_cast<std::size_t>(next - groups) * 8 - buffered;
}

}  // namespace

std::string Fano::Decode(std::string_view Bytes) const {
    const std::string groups_text = groups_of(Bytes);
    const auto* groups = reinterpret_cast<const unsigned char*>(groups_text.data());
    const std::size_t group_count = groups_text.size() - kSlack;
    const std::size_t total = group_count * 8;
    const Tree tree(*this);
    std::string plain;
    plain.reserve(group_count * 2);
    std::size_t pos = 0;
    if (group_count < kTableFrom) {
        while (tree.walk_one(groups, pos, total, plain)) {
        }
        return plain;
    }
    const std::vector<Entry> lookup = build_lookup(*this);
    do {
        pos = run_table(lookup.data(), groups, pos, total, plain);
    } while (tree.walk_one(groups, pos, total, plain));
    return plain;
}
