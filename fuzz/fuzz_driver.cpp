// The challenge's whole run, in process: any corpus, any message, and a flag
// that may be missing or a directory. Every run returns 0 and prints only
// what its rules allow: an optional corpus failure, the prompt, and then
// nothing, or (only when the first kMessageLimit bytes decode to the passage)
// the flag or its failure, with one line end.
//
// The run is called with pipes for the peer's two ends, and with a two-letter
// passage so that the fuzzer can open the gate.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "challenge.h"
#include "fano/fano.h"
#include "well_formed.h"

namespace {

constexpr std::string_view kPassage = "hi";
const std::string kPrompt(challenge::kPrompt);

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Puts a file of the deployment in place: absent, a directory, or bytes.
void place(const std::string& path, unsigned kind, const std::string& content) {
    std::filesystem::remove_all(path);
    if (kind == 1) std::filesystem::create_directory(path);
    if (kind == 2) write_file(path, content);
}

// Runs the challenge with `message` from the peer; returns what the peer
// reads. Both fit in a pipe's buffer, so one thread does it all.
std::string run_driver(const std::string& message) {
    int to_challenge[2];
    int from_challenge[2];
    require(pipe(to_challenge) == 0 && pipe(from_challenge) == 0, "pipes");
    require(write(to_challenge[1], message.data(), message.size()) ==
                static_cast<ssize_t>(message.size()),
            "the message fits in the pipe");
    close(to_challenge[1]);
    require(challenge::run(to_challenge[0], from_challenge[1], kPassage) == 0,
            "the run ends with status 0");
    close(to_challenge[0]);
    close(from_challenge[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(from_challenge[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    close(from_challenge[0]);
    return output;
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

    // Then nothing, unless the first kMessageLimit bytes decode to the passage.
    const Fano table(corpus_kind == 2 ? corpus : "");
    const bool opens = table.Decode(message.substr(0, challenge::kMessageLimit)) == kPassage;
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
