// Per message: the challenge forked and executed by a reused slot's init,
// beside a fresh bubblewrap for every message (the same slot command, one
// message each), beside the challenge run bare (fork and exec, no sandbox).
// Wall time from handing the message over to its End (or exit), one run,
// printed; as root, with bubblewrap.
//
//   slot_bench [MESSAGES]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "challenge.h"
#include "process.h"
#include "server/spawner/bubblewrap.h"
#include "slot_driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "slot_bench: %s\n", why.c_str());
    std::exit(1);
}

// Runs `once` `count` times; prints the median and mean in milliseconds.
void measure(const char* name, int count, const std::function<bool()>& once) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!once()) fail(std::string(name) + ": a message was not judged as expected");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (const double time : times) sum += time;
    std::printf("%-44s median %7.3f ms  mean %7.3f ms  (%d messages)\n", name,
                times[times.size() / 2], sum / static_cast<double>(count), count);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count < 1) fail("usage: slot_bench [MESSAGES]");
    if (geteuid() != 0) fail("run as root, to run slots as the sandbox's account");
    std::string error;
    const auto account = slot_driver::sandbox_account(error);
    const auto programs = slot_driver::production_programs(error);
    if (!account || !programs) fail(error);

    const TempDir dir;
    const fs::path sample = SAMPLE_DIR;
    fs::create_directory(dir.path() / "files");
    fs::copy_file(INIT_BINARY, dir.path() / "init");
    fs::copy_file(CHALLENGE_BINARY, dir.path() / "challenge");
    for (const char* file : {challenge::kCorpusPath, challenge::kFlagPath}) {
        fs::copy_file(sample / file, dir.path() / "files" / file);
    }
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const Outcome encoded =
        run({FANO_BINARY, "encode", "--corpus", (sample / challenge::kCorpusPath).string(),
             "--passage", (sample / "passage.txt").string()},
            dir.path());
    if (!encoded.exited || encoded.status != 0) fail("fano encode failed: " + encoded.err);
    const std::string& message = encoded.out;
    std::ifstream flag_file(sample / challenge::kFlagPath, std::ios::binary);
    std::ostringstream flag;
    flag << flag_file.rdbuf();
    const std::string reply = std::string(challenge::kPrompt) + flag.str() + "\n";

    const spawner::SlotPaths paths{(dir.path() / "init").string(),
                                   (dir.path() / "challenge").string(),
                                   (dir.path() / "files").string(), false};
    const auto command = spawner::bubblewrap_command(paths, {});
    std::uint64_t id = 0;

    measure("bare fork and exec, no sandbox", count,
            [&] { return slot_driver::run_bare(paths.challenge, paths.files, message) == reply; });
    slot_driver::Slot reused(command, *account, *programs);
    if (!reused.started()) fail("cannot start a slot");
    measure("fork and exec in a reused slot", count, [&] {
        const auto judged = reused.judge(++id, message);
        return judged.ended && judged.output == reply;
    });
    measure("a fresh bubblewrap for each message", count, [&] {
        slot_driver::Slot fresh(command, *account, *programs);
        const auto judged = fresh.judge(++id, message);
        fresh.close_control();
        return judged.ended && judged.output == reply && fresh.wait_end().has_value();
    });
    return 0;
}
