// The decoder: a message's 8-bit groups cut into codes by walking the code
// tree one bit at a time, which is all a message the size of the
// challenge's needs: building a table would cost a process more than it
// saves. Long messages can hand most of the work to a faster way of
// stepping (decoding.h); the lookup table of table_decoder.cpp is one, kept
// out of this file so that the challenge does not carry it.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#include "decoding.h"
#include "fano.h"
#include "utf8.h"

using fano_internal::continuation_bytes;
using fano_internal::kHighBits;
using fano_internal::kOnes;
using fano_internal::lead_bytes;

namespace {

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

}  // namespace

namespace fano_internal {

std::string decode_groups(const Fano& table, std::string_view message, const Steps* steps) {
    if (table.codebook[0].code.empty()) return "";  // a table never built has no codes

    // The groups go through a buffer of kChunk. Before a buffer ends, the
    // decoding stops where the longest code could still reach past it
    // (kLongest bits), and the groups from there on move to the front of the
    // next buffer: fewer than kCarry of them.
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kLongest = 255;
    constexpr std::size_t kCarry = kLongest / 8 + 2;
    std::vector<unsigned char> buffer(kCarry + kChunk + kSlack);
    unsigned char* const groups = buffer.data();

    GroupReader reader(message);
    const Tree tree(table);
    std::string plain;
    plain.reserve(message.size() * 2);
    std::size_t carried = 0;
    std::size_t pos = 0;  // the next bit, from the front of the buffer
    do {
        const std::size_t count = carried + reader.read(groups + carried, kChunk);
        std::fill_n(groups + count, kSlack, 0);
        const std::size_t total = count * 8;
        const std::size_t limit = reader.done() ? total : total - kLongest;
        while (pos < limit) {
            if (steps != nullptr) pos = steps->run(groups, pos, total, plain);
            if (pos >= limit || !tree.walk_one(groups, pos, total, plain)) break;
        }
        carried = count - pos / 8;
        std::memmove(groups, groups + pos / 8, carried);
        pos %= 8;
    } while (!reader.done());
    return plain;
}

}  // namespace fano_internal

std::string Fano::Decode(std::string_view Bytes) const {
    return fano_internal::decode_groups(*this, Bytes, nullptr);
}
