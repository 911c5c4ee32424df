// Decoding long messages through a multi-symbol lookup table, for the
// operator tool. The challenge decodes at most 500 bytes by the tree alone
// and does not link this file.
//
// The table settles as many whole codes per step as kLookupBits bits hold,
// so that text with short codes takes several symbols per step. Codes longer
// than the table (a skewed corpus makes codes of up to 255 bits) and the
// last bits of a message go through the tree.
#include "table_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "decoding.h"
#include "utf8.h"

using fano_internal::kUtf8Forms;

namespace {

// Eight bytes as a number, the first one highest. Written out in full so
// that compilers see a load and a byte swap.
std::uint64_t load_big_endian(const unsigned char* bytes) {
    return std::uint64_t{bytes[0]} << 56 | std::uint64_t{bytes[1]} << 48 |
           std::uint64_t{bytes[2]} << 40 | std::uint64_t{bytes[3]} << 32 |
           std::uint64_t{bytes[4]} << 24 | std::uint64_t{bytes[5]} << 16 |
           std::uint64_t{bytes[6]} << 8 | std::uint64_t{bytes[7]};
}

// The bits a table is indexed by, and its size.
constexpr unsigned kLookupBits = 12;
constexpr std::size_t kLookupSize = std::size_t{1} << kLookupBits;
// The most plaintext bytes one entry writes: two symbols of two bytes, or
// up to four of one.
constexpr unsigned kEntryOutput = 4;
// Messages shorter than this many bytes decode by the tree alone: building
// the table costs more than it saves.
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

// The table as the decoding loop's faster steps.
class TableSteps : public fano_internal::Steps {
public:
    explicit TableSteps(const Fano& table) : lookup_(build_lookup(table)) {}

    std::size_t run(const unsigned char* groups, std::size_t pos, std::size_t total,
                    std::string& plain) const override {
        return run_table(lookup_.data(), groups, pos, total, plain);
    }

private:
    std::vector<Entry> lookup_;
};

}  // namespace

std::string DecodeByTable(const Fano& table, std::string_view Bytes) {
    if (Bytes.size() < kTableFrom || table.codebook[0].code.empty()) return table.Decode(Bytes);
    const TableSteps steps(table);
    return fano_internal::decode_groups(table, Bytes, &steps);
}
