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
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#include "fano.h"
#include "utf8.h"

using fano_internal::continuation_bytes;
using fano_internal::kHighBits;
using fano_internal::kOnes;
using fano_internal::kUtf8Forms;
using fano_internal::lead_bytes;

namespace {

// Zero bytes after the groups in a buffer, so that readers may load whole
// words ahead of where they are.
constexpr std::size_t kSlack = 16;

// More whole-word tests (see utf8.h). Bytes that are zero. Exact: (x & 0x7F) + 0x7F carries into
// the top bit of its own byte only, and only when some low bit is set.
std::uint64_t zero_bytes(std::uint64_t x) {
    return ~(((x & (0x7F * kOnes)) + 0x7F * kOnes) | x) & kHighBits;
}
// Lead bytes of a code point from U+0080 to U+00FF: 0xC2 and 0xC3.
std::uint64_t low_lead_bytes(std::uint64_t x) {
    return zero_bytes((x & (0xFE * kOnes)) ^ (0xC2 * kOnes));
}

// The top bit of a word's first and last byte in memory order.
constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr std::uint64_t kFirstByteHigh = kLittle ? 0x80 : std::uint64_t{0x80} << 56;
constexpr std::uint64_t kLastByteHigh = kLittle ? std::uint64_t{0x80} << 56 : 0x80;

// What eight_at_once did: message bytes read (0 when it could not) and
// groups written.
struct Step {
    unsigned read;
    unsigned written;
};

// Reads the eight bytes at `in` at once, if they hold nothing but ASCII and
// code points U+0080 to U+00FF (all an encoder writes), a pair finished by
// the ninth byte included, and writes their groups to `out` (8 bytes of
// room). `in` must be at the start of a code point, with 9 bytes readable.
Step eight_at_once(const unsigned char* in, unsigned char* out) {
    std::uint64_t word;
    std::uint64_t next;  // byte k of next follows byte k of word
    std::memcpy(&word, in, 8);
    std::memcpy(&next, in + 1, 8);
    const std::uint64_t leads = low_lead_bytes(word);
    const std::uint64_t continuations = continuation_bytes(word);
    const std::uint64_t other_leads = lead_bytes(word) & ~leads;
    // Every lead followed by a continuation and every continuation led: the
    // first byte is no continuation, and each later one is exactly when the
    // byte before is a lead.
    if (other_leads != 0 || leads != continuation_bytes(next) ||
        (continuations & kFirstByteHigh) != 0) {
        return {0, 0};
    }
    // A lead's group: 0x80, the lead's low bit as bit 6, and the low six
    // bits of the continuation. Any other byte is its own group.
    const std::uint64_t lead_bytes = (leads >> 7) * 0xFF;
    const std::uint64_t pairs = kHighBits | ((word & kOnes) << 6) | (next & (0x3F * kOnes));
    const std::uint64_t groups = (word & ~lead_bytes) | (pairs & lead_bytes);
    // Each byte stored where the next group goes, which moves on past all
    // but continuations: no branch on which bytes they are.
    unsigned written = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned shift = kLittle ? 8 * k : 56 - 8 * k;
        out[written] = static_cast<unsigned char>(groups >> shift);
        written += static_cast<unsigned>((continuations >> (shift + 7)) & 1) ^ 1;
    }
    return {(leads & kLastByteHigh) != 0 ? 9u : 8u, written};
}

// Reads the 8-bit groups a message carries, one per code point (its value
// modulo 256), a buffer at a time, so that a long message is never copied
// whole.
class GroupReader {
public:
    explicit GroupReader(std::string_view message) : message_(message) {}

    bool done() const { return at_ == message_.size(); }

    // Writes up to `room` groups to `out`; returns how many.
    std::size_t read(unsigned char* out, std::size_t room) {
        const auto* in = reinterpret_cast<const unsigned char*>(message_.data());
        const std::size_t size = message_.size();
        std::size_t at = at_;
        std::size_t count = 0;
        while (count < room && at < size) {
            if (room - count >= 8 && size - at >= 9) {
                const Step step = eight_at_once(in + at, out + count);
                at += step.read;
                count += step.written;
                if (step.read != 0) continue;
            }
            const CodePoint point = utf8_next(message_.substr(at));
            out[count++] = static_cast<unsigned char>(point.value & 0xFF);
            at += point.length;
        }
        at_ = at;
        return count;
    }

private:
    std::string_view message_;
    std::size_t at_ = 0;
};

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
    if (codebook[0].code.empty()) return "";  // a table never built has no codes

    // The groups go through a buffer of kChunk. Before a buffer ends, the
    // decoding stops where the longest code could still reach past it
    // (kLongest bits), and the groups from there on move to the front of the
    // next buffer: fewer than kCarry of them.
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kLongest = 255;
    constexpr std::size_t kCarry = kLongest / 8 + 2;
    std::vector<unsigned char> buffer(kCarry + kChunk + kSlack);
    unsigned char* const groups = buffer.data();

    GroupReader reader(Bytes);
    const Tree tree(*this);
    std::vector<Entry> lookup;
    std::string plain;
    plain.reserve(Bytes.size() * 2);
    std::size_t carried = 0;
    std::size_t pos = 0;  // the next bit, from the front of the buffer
    do {
        const std::size_t count = carried + reader.read(groups + carried, kChunk);
        std::fill_n(groups + count, kSlack, 0);
        const std::size_t total = count * 8;
        const std::size_t limit = reader.done() ? total : total - kLongest;
        // A message the size of the challenge's is done in one buffer, by
        // the tree alone.
        if (lookup.empty() && (!reader.done() || count >= kTableFrom)) {
            lookup = build_lookup(*this);
        }
        while (pos < limit) {
            if (!lookup.empty()) pos = run_table(lookup.data(), groups, pos, total, plain);
            if (pos >= limit || !tree.walk_one(groups, pos, total, plain)) break;
        }
        carried = count - pos / 8;
        std::memmove(groups, groups + pos / 8, carried);
        pos %= 8;
    } while (!reader.done());
    return plain;
}
