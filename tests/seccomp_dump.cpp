// Writes the sandbox's seccomp program, as BPF, to standard output: for
// bubblewrap's --seccomp descriptor in scripts and tests, and for a look
// with a BPF disassembler.
#include <cstdio>
#include <string>

#include "file_bytes.h"
#include "server/seccomp_filter.h"

int main() {
    std::string error;
    const auto program = server::seccomp_program(error);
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
