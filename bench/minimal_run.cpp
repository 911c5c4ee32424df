// The least a challenge run can do: read the corpus, write the prompt, read
// once from standard input, write the flag. No table, no decoding: what is
// left is process start and the system calls.
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "challenge.h"

namespace {

void copy_file(const char* path, int out) {
    const int fd = open(path, O_RDONLY);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return;
    const auto size = static_cast<std::size_t>(info.st_size) + 1;
    char* buffer = static_cast<char*>(std::malloc(size));
    const ssize_t got = read(fd, buffer, size);
    if (out >= 0 && got > 0) (void)!write(out, buffer, static_cast<std::size_t>(got));
    std::free(buffer);
    close(fd);
}

}  // namespace

int main() {
    char message[challenge::kReadSize];
    copy_file(challenge::kCorpusPath, -1);
    (void)!write(1, challenge::kPrompt.data(), challenge::kPrompt.size());
    (void)!read(0, message, sizeof message);
    copy_file(challenge::kFlagPath, 1);
    return 0;
}
