// Writes a seccomp program, as BPF, to standard output: the challenge's or
// a slot's, for bubblewrap's --seccomp descriptor in scripts and tests, and
// for a look with a BPF disassembler.
#include <cstdio>
#include <string>
#include <string_view>

#include "file_bytes.h"
#include "server/slot/policy.h"

int main(int argc, char** argv) {
    const std::string_view which = argc == 2 ? argv[1] : "";
    if (which != "challenge" && which != "slot") {
        std::fprintf(stderr, "usage: seccomp_dump challenge|slot\n");
        return 2;
    }
    std::string error;
    const auto program =
        which == "slot" ? slot::slot_program(error) : slot::challenge_program(error);
    if (!program) {
        std::fprintf(stderr, "seccomp_dump: %s\n", error.c_str());
        return 1;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(program->data()), program->size());
    if (!write_all(1, bytes)) {
        std::perror("seccomp_dump: write");
        return 1;
    }
    return 0;
}
