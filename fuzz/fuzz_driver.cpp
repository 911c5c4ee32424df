// The challenge's whole run, in process: any corpus, any message, and a flag
// that may be missing or a directory. Every run returns 0 and prints only
// what its rules allow: an optional corpus failure, the prompt, and then
// nothing, or (only when the first 500 message bytes decode to the passage)
// the flag or its failure, with one line end.
//
// The driver is built into this target with its main renamed, and this build
// uses a two-letter passage so that the fuzzer can open the gate.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "fano/fano.h"
#include "passage.h"
#include "well_formed.h"

int challenge_main();

namespace {

const std::string kPrompt = "Say something:\n";

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Puts a file of the deployment in place: absent, a directory, or bytes.
void place(const std::string& path, unsigned kind, const std::string& content) {
    std::filesystem::remove_all(path);
    if (kind == 1) std::filesystem::create_directory(path);
    if (kind == 2) write_file(path, content);
}

std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the driver with `message` on standard input; returns its output.
std::string run_driver(const std::string& message) {
    write_file("message", message);
    const int saved_in = dup(STDIN_FILENO);
    const int saved_out = dup(STDOUT_FILENO);
    const int in = open("message", O_RDONLY);
    const int out = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    close(in);
    close(out);
    require(challenge_main() == 0, "the run ends with status 0");
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    return read_all("output");
}

bool starts_with_failure(const std::string& text, const std::string& path) {
    return text.starts_with("open " + path + ": ") || text.starts_with("read " + path + ": ");
}

// The working directory of the whole fuzzing run, removed when it ends.
char working_directory[] = "/tmp/fuzz-driver-XXXXXX";

void remove_working_directory() { std::filesystem::remove_all(working_directory); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(mkdtemp(working_directory) != nullptr && chdir(working_directory) == 0,
            "a working directory");
    std::atexit(remove_working_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const unsigned corpus_kind = input.ConsumeIntegralInRange<unsigned>(0, 2);
    const unsigned flag_kind = input.ConsumeIntegralInRange<unsigned>(0, 2);
    const std::string flag = input.ConsumeRandomLengthString(64);
    const std::string message = input.ConsumeRandomLengthString(1024);
    const std::string corpus = input.ConsumeRemainingBytesAsString();
    place("corpus.txt", corpus_kind, corpus);
    place("flag", flag_kind, flag);

    const std::string output = run_driver(message);

    // An optional corpus failure, then the prompt.
    const std::size_t prompt = output.find(kPrompt);
    require(prompt != std::string::npos, "the prompt is printed");
    const std::string before = output.substr(0, prompt);
    require(before.empty() == (corpus_kind == 2),
            "a corpus failure is reported exactly when there is one");
    require(before.empty() || (starts_with_failure(before, "corpus.txt") &&
                               before.find('\n') == std::string::npos),
            "the corpus failure has its fixed form");

    // Then nothing, unless the first 500 bytes decode to the passage.
    Fano table;
    table.Fano_init(corpus_kind == 2 ? corpus : "");
    const bool opens =
        table.Decode(message.substr(0, 500)) == std::string(kPassage, sizeof kPassage);
    const std::string after = output.substr(prompt + kPrompt.size());
    if (!opens) {
        require(after.empty(), "nothing follows the prompt when the gate stays shut");
    } else if (flag_kind == 2) {
        require(after == flag + "\n", "the flag follows with one line end");
    } else {
        require(starts_with_failure(after, "./flag") && after.find('\n') == after.size() - 1,
                "a flag failure follows with one line end");
    }
    return 0;
}
