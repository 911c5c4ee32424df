// The challenge's run: one peer, one message, one chance.
//
// It counts the bytes of corpus.txt into a prefix code, prompts the peer,
// reads one message, decodes it and, when the plaintext is the passage,
// writes the flag. It talks only through two file descriptors, with plain
// read(2) and write(2), so that nothing sits in a buffer while the peer waits
// and a process start costs no more than it must.
//
// Failures to read a file are not errors of the run: they are described to
// the peer and the run goes on. Nothing else is ever written, and the status
// is always 0.
#include <cctype>
#include <cstring>
#include <string>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "challenge.h"
#include "fano/fano.h"
#include "file_bytes.h"

namespace challenge {
namespace {

// Writes all of `text`. A peer that has gone away ends the conversation,
// not the run: the caller carries on and ends with status 0 as usual.
void write_out(int out, std::string_view text) { write_all(out, text); }

// "open corpus.txt: no such file or directory": the operating system's text
// for the error, in lower case, with no line end.
void report_failure(int out, const char* operation, const char* path, int error) {
    std::string text = std::string(operation) + " " + path + ": " + std::strerror(error);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_out(out, text);
}

// Reads a whole file. On failure it reports to `out` and returns what was
// read before it: nothing when the file would not open. A file larger than
// the memory the process may have is a read that fails, reported as such,
// not a crash: the run goes on with what fitted.
FileBytes read_file(const char* path, int out) {
    FileBytes content;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_failure(out, "open", path, errno);
        return content;
    }
    if (const int error = content.read_to_end(fd)) report_failure(out, "read", path, error);
    close(fd);
    return content;
}

// One read, never a loop that waits for more: whatever the first read brings
// is the message, cut to its first kMessageLimit bytes. End of input and
// errors leave it empty.
std::string read_message(int in) {
    char buffer[kReadSize];
    ssize_t got;
    do {
        got = read(in, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    const std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    return std::string(buffer, length < kMessageLimit ? length : kMessageLimit);
}

// Length first, then every byte, without stopping at the first difference so
// that the time taken tells nothing about how much of a guess was right.
bool gate_opens(std::string_view plaintext, std::string_view passage) {
    if (plaintext.size() != passage.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < passage.size(); ++i) {
        difference |= static_cast<unsigned char>(plaintext[i] ^ passage[i]);
    }
    return difference == 0;
}

}  // namespace

int run(int in, int out, std::string_view passage) {
    const Fano table(read_file(kCorpusPath, out).view());

    write_out(out, kPrompt);
    const std::string plaintext = table.Decode(read_message(in));

    if (gate_opens(plaintext, passage)) {
        const FileBytes flag_content = read_file(kFlagPath, out);
        write_out(out, flag_content.view());
        write_out(out, "\n");
    }
    return 0;
}

}  // namespace challenge
