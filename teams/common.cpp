// Names, the text encodings, the constant-time comparison and small files.
#include "teams/common.h"

#include <nettle/memops.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "teams/teams.h"

namespace teams {

namespace {

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The cast to unsigned char keeps a byte above 0x7F at two digits; a negative char would widen to
// an int and print as 0xFFFFFFE9 instead of 0xE9.
std::string hex_byte(char c) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned char>(c));
    return text;
}

}  // namespace

// Returns the rest of a sentence whose subject the caller supplies, or an empty string for a good
// name. Only the first bad byte is reported: "a b" gives "holds the byte 0x20 at offset 1" and the
// allowed set.
std::string name_problem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > kMaxName) {
        return "is " + std::to_string(name.size()) + " characters long, more than " +
               std::to_string(kMaxName);
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!name_character(name[i])) {
            return "holds the byte " + hex_byte(name[i]) + " at offset " + std::to_string(i) +
                   ", outside A-Z a-z 0-9 _ - .";
        }
    }
    return "";
}

std::string_view refusal_word(Refusal refusal) {
    switch (refusal) {
        case Refusal::kNone:
            return "";
        case Refusal::kMalformed:
            return "malformed";
        case Refusal::kOverLong:
            return "over-long";
        case Refusal::kForged:
            return "forged";
    }
    return "";
}

namespace detail {

namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

std::string base32(std::span<const std::uint8_t> bytes) {
    // The loop below takes whole groups of 5, so any other length would read past the end of the
    // span.
    assert(bytes.size() % 5 == 0);
    std::string text;
    text.reserve(bytes.size() / 5 * 8);
    for (std::size_t group = 0; group < bytes.size(); group += 5) {
        std::uint64_t bits = 0;
        // Five bytes make 40 bits, first byte highest, which the next line cuts into eight 5-bit
        // indexes from the top down. The bytes 0, 0, 0, 0, 33 give "aaaaaabb", as 33 is 1 * 32 +
        // 1.
        for (std::size_t i = 0; i < 5; ++i) bits = bits << 8 | bytes[group + i];
        for (int shift = 35; shift >= 0; shift -= 5) text.push_back(kBase32[bits >> shift & 31]);
    }
    return text;
}

// Checks the alphabet alone: empty text passes, and the length is the caller's to check.
bool is_base32(std::string_view text) {
    return text.find_first_not_of(kBase32) == std::string_view::npos;
}

std::string labelled(std::string_view label, std::initializer_list<std::string_view> fields) {
    std::string message(label);
    for (const std::string_view field : fields) {
        message.push_back('\0');
        message.append(field);
    }
    return message;
}

Admission refused(Refusal refusal, std::string_view claimed) {
    return {refusal, "", std::string(claimed)};
}

// The sizes are compared first because memeql_sec takes one length and reads that many bytes from
// both.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) == 1;
}

std::string_view ticket_text(std::string_view line) {
    // The CR goes before the blanks, since the trim below does not count it as one and would stop
    // at it: "abc \r" becomes "abc". The result points into the caller's line and must not outlive
    // it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

namespace {

// Reads `fd` to its end into `into`; false, with errno set, when a read
// fails. `size` is what was read, into.size() + 1 when there is more.
bool read_bounded(int fd, std::span<std::uint8_t> into, std::size_t& size) {
    size = 0;
    for (;;) {
        std::uint8_t spare;
        // With the buffer full, one more byte is tried into `spare`, to tell a file that just fits
        // from a longer one. For 1024 bytes of room, size ends at 1024 or 1025.
        const bool full = size == into.size();
        const ssize_t got = full ? read(fd, &spare, 1) : read(fd, &into[size], into.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        size += static_cast<std::size_t>(got);
        if (full) return true;
    }
}

}  // namespace

FileRead read_small_file(const std::string& what, const std::string& path,
                         std::span<std::uint8_t> into) {
    const std::string named = "the " + what + " " + path;
    // Non-blocking, so that a pipe or a terminal named by mistake is refused
    // below instead of waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {0, "cannot open " + named + ": " + std::strerror(errno)};
    FileRead result;
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file checked is the file read.
    if (fstat(fd, &status) != 0) {
        result.problem = "cannot read " + named + ": " + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        result.problem = named + " is not a regular file";
    } else if (!read_bounded(fd, into, result.size)) {
        result.problem = "cannot read " + named + ": " + std::strerror(errno);
    } else if (result.size > into.size()) {
        result.problem = named + " is larger than " + std::to_string(into.size()) + " bytes";
    }
    close(fd);
    // After a failure `into` may already hold part of the file; a size of 0 tells the caller that
    // none of it counts.
    if (!result.problem.empty()) result.size = 0;
    return result;
}

}  // namespace detail

}  // namespace teams
