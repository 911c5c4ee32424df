// What the parts of the team library share, and nothing outside it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "teams/teams.h"

namespace teams::detail {

// Lowercase base32 (RFC 4648's alphabet, a-z 2-7) of `bytes`, a multiple of
// 5 bytes long, so that there is never padding: it survives copy and paste,
// case-folding mail clients aside, and holds no ":" or "}".
std::string base32(std::span<const std::uint8_t> bytes);
bool is_base32(std::string_view text);

// Whether `a` and `b` are the same, in time that depends on their lengths
// only.
bool same_secret(std::string_view a, std::string_view b);

// What a MAC is taken over: the label, then each field, each after a NUL.
// Team ids and challenge names hold no NUL, and a field that may (the base
// flag) comes last, so no two lists of fields give one message.
std::string labelled(std::string_view label, std::initializer_list<std::string_view> fields);

// A ticket line refused, naming the team the sender claimed.
Admission refused(Refusal refusal, std::string_view claimed = {});

// The text of a ticket line: one CR at its end dropped, then spaces and tabs
// around it.
std::string_view ticket_text(std::string_view line);

// The whole of the regular file at `path`, of at most into.size() bytes, in
// `into`; `problem` is one line that names the file as "the WHAT PATH" and
// never quotes its bytes. A file that is not
// regular (a directory, a pipe, a device) is refused before it is read.
struct FileRead {
    std::size_t size = 0;
    std::string problem;
};
FileRead read_small_file(const std::string& what, const std::string& path,
                         std::span<std::uint8_t> into);

}  // namespace teams::detail
