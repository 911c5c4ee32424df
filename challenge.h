// The challenge: its fixed facts and its run (the rules a deployment's
// passage and flag files are read by are deployment_files/files.h's).
//
// Everything that talks about the challenge (the driver, the operator tool,
// the tests, the fuzz targets, the benchmarks) takes these facts from here,
// so that a prompt or a limit can never differ between them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace challenge {

// What the challenge writes before it reads the message.
inline constexpr std::string_view kPrompt = "Say something:\n";
// The most message bytes it decodes: the rest of its one read is ignored.
inline constexpr std::size_t kMessageLimit = 500;
// The size of its one read of standard input.
inline constexpr std::size_t kReadSize = 4096;
// Its files, relative to the working directory, written in failure reports
// exactly as here.
inline constexpr const char* kCorpusPath = "corpus.txt";
inline constexpr const char* kFlagPath = "./flag";

// Runs the challenge once for one peer, who writes to `in` and reads from
// `out`: counts corpus.txt into the code table, writes the prompt, reads
// once, decodes at most kMessageLimit bytes and, when the plaintext is
// `passage`, writes the flag file and a line end. A file that cannot be read
// is described on `out` ("open corpus.txt: no such file or directory", no
// line end) and the run goes on. A peer that leaves ends the conversation,
// not the run. Returns the exit status, which is always 0.
int run(int in, int out, std::string_view passage);

}  // namespace challenge
