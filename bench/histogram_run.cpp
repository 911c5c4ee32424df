// The peer of a challenge run on a large corpus: the same steps as the
// challenge, with the corpus counted by a plain four-way byte histogram
// instead of the UTF-8 walk. No table, no decoding.
//
//   histogram_run            reads the corpus into malloc'd memory, as a
//                            plain C program would
//   histogram_run --mapped   reads it as the challenge does (FileBytes), so
//                            that the two differ in counting alone
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "challenge.h"
#include "file_bytes.h"
#include "histogram.h"

namespace {

std::uint64_t histogram_total(std::string_view corpus) {
    static Histogram counts;
    histogram(corpus, counts);
    std::uint64_t total = 0;
    for (int symbol = 0; symbol < 256; ++symbol) {
        total += std::uint64_t{counts[0][symbol]} + counts[1][symbol] + counts[2][symbol] +
                 counts[3][symbol];
    }
    return total;
}

// The corpus's bytes counted; false when there were none.
bool count_corpus(bool mapped) {
    const int fd = open(challenge::kCorpusPath, O_RDONLY);
    if (fd < 0) return false;
    std::uint64_t total = 0;
    if (mapped) {
        FileBytes corpus;
        corpus.read_to_end(fd);
        total = histogram_total(corpus.view());
    } else {
        struct stat info {};
        fstat(fd, &info);
        const auto capacity = static_cast<std::size_t>(info.st_size) + 1;
        auto* corpus = static_cast<char*>(std::malloc(capacity));
        const ssize_t got = read(fd, corpus, capacity);
        if (got > 0) total = histogram_total({corpus, static_cast<std::size_t>(got)});
        std::free(corpus);
    }
    close(fd);
    return total > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!count_corpus(argc > 1 && std::strcmp(argv[1], "--mapped") == 0)) return 1;
    char message[challenge::kReadSize];
    (void)!write(1, challenge::kPrompt.data(), challenge::kPrompt.size());
    (void)!read(0, message, sizeof message);
    return 0;
}
