// Writing messages inside the codec: bits packed into 8-bit groups, and
// groups written as UTF-8. Not part of the codec's contract.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utf8.h"

namespace fano_internal {

// The most bits one put() takes: with up to 7 bits pending, 57 more still
// fit the 64-bit buffer.
inline constexpr unsigned kMaxPut = 57;

// Packs bits, most significant first, into 8-bit groups in a buffer that the
// caller sizes: 8 bytes of slack past the last group, since every call
// stores a whole word. No call branches on how many groups it completes.
class BitPacker {
public:
    explicit BitPacker(unsigned char* out) : out_(out), start_(out) {}

    // Appends the low `length` (0 to kMaxPut) bits of `value`.
    void put(std::uint64_t value, unsigned length) {
        assert(length <= kMaxPut && pending_ < 8);
        if (length == 0) return;
        buffer_ = (buffer_ << length) | value;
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
inline void append_as_utf8(std::string& message, std::string_view groups) {
    constexpr std::size_t kPiece = 4096;
    unsigned char piece[2 * kPiece + 1];
    while (!groups.empty()) {
        const std::string_view now = groups.substr(0, kPiece);
        unsigned char* out = piece;
        for (const char group : now) {
            const Utf8Form& form = kUtf8Forms[static_cast<unsigned char>(group)];
            std::memcpy(out, form.bytes, 2);
            out += form.length;
        }
        message.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(out - piece));
        groups.remove_prefix(now.size());
    }
}

}  // namespace fano_internal
