// passage_header PASSAGE_FILE OUTPUT: writes the header that builds the
// passage into the challenge (OUTPUT "-" is standard output), or stops with
// the reason the file is no passage. It applies the same rule as `fano`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "deployment_files/files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: passage_header PASSAGE_FILE OUTPUT\n");
        return 2;
    }
    const char* path = argv[1];
    FileBytes bytes;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 ? errno : bytes.read_to_end(fd);
    if (fd >= 0) close(fd);
    if (error != 0) {
        std::fprintf(stderr, "CHALLENGE_PASSAGE_FILE: cannot read %s: %s\n", path,
                     std::strerror(error));
        return 1;
    }
    const deployment::Passage passage = deployment::read_passage(bytes.view());
    if (!passage.problem.empty()) {
        std::fprintf(stderr, "CHALLENGE_PASSAGE_FILE: the passage in %s %s\n", path,
                     passage.problem.c_str());
        return 1;
    }

    std::ostringstream header;
    header << "// Generated from the passage file at build time; do not edit.\n#pragma once\n\n"
           << "// The passage the gate compares with, " << passage.text.size()
           << " bytes, no terminator.\nconstexpr char kPassage[] = {";
    for (const char c : passage.text) header << static_cast<int>(c) << ',';
    header << "};\n";

    if (std::string(argv[2]) == "-") {
        std::fputs(header.str().c_str(), stdout);
        return 0;
    }
    std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << header.str();
    return 0;
}
