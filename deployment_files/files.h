// A deployment's files (its passage and its flag) and the rules they are
// read by: not part of the challenge, which is built with its passage and
// reads its flag as it comes, but shared by the build (the passage built
// in), the operator tool and the service's supervisor.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "file_bytes.h"

namespace deployment {

// A passage file read as the passage: one trailing line end (LF or CR LF)
// is not part of it, and what remains must be non-empty printable ASCII
// (0x20 to 0x7E). `problem` is empty when the file is sound; otherwise it
// completes the sentence "the passage in FILE ...", and `text` is empty.
struct Passage {
    std::string text;
    std::string problem;
};
Passage read_passage(std::string_view file_bytes);

// A flag file read as the flag players submit: the challenge prints the
// file and then a line end, so one trailing line feed is not part of it.
// What remains must be one line that is not blank and holds no carriage
// return, since a scoreboard takes a flag as one line of text. `problem` is
// empty when the file is sound; otherwise it completes the sentence "the
// flag in FILE ...", and `text` is empty.
struct Flag {
    std::string text;
    std::string problem;
};
Flag read_flag(std::string_view file_bytes);

// A file of a deployment as a privileged reader must take it: whoever
// wrote the path may have put anything there. Symbolic links are followed
// on the whole path (a mounted secret is `flag -> ..data/flag`, `..data ->`
// a dated directory, swapped by one rename), up to the kernel's limit; what
// they end at must be a regular file of a real file system (not /proc nor
// /sys, whose files show some other process's state), at most `most`
// bytes. It is opened without waiting, so a FIFO or a device is refused
// rather than waited on or read for ever. `problem` is empty when `bytes`
// holds the whole file; otherwise it completes "cannot read PATH: " and
// never holds a byte of the file.
struct Read {
    FileBytes bytes;
    std::string problem;
};
Read read_file(const std::string& path, std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace deployment
