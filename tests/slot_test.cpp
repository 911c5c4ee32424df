// A reused slot driven as the spawner drives it, as root with bubblewrap:
// messages judged in turn in one slot, the hostile stand-in trying what a
// challenge process in a reused slot might (each ends as it should, and the
// next message in that slot is judged as in a fresh one; every forbidden
// call kills it with SIGSYS), what stops it without our filters, and
// records that end the slot. The slots run as an account of the tests'
// own, so that no service running beside them shares its processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "challenge.h"
#include "process.h"
#include "server/seccomp_filter.h"
#include "server/spawner/bubblewrap.h"
#include "slot_driver.h"

namespace {

namespace fs = std::filesystem;
using slot_driver::Judged;
using slot_driver::Slot;

constexpr rlim_t kCpuSeconds = 1;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What a wait status says, for failure messages and comparisons.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string exited(int code) { return "exit " + std::to_string(code); }
std::string killed(int signal) { return std::string("killed by SIG") + sigabbrev_np(signal); }

// The binaries and files a slot binds, copied where the sandbox's account
// can read them, and the account and programs.
struct World {
    TempDir dir;
    slot_driver::Account account{};
    slot_driver::Programs programs;
    // Filters that allow everything: what stops a challenge without ours.
    slot_driver::Programs open_programs;
    std::string right_message;
    std::string flag_reply;
    std::string error;

    bool make() {
        const auto account_found = slot_driver::sandbox_account(error);
        const auto programs_made = slot_driver::production_programs(error);
        if (!account_found || !programs_made) return false;
        account = *account_found;
        programs = *programs_made;
        const server::seccomp::Policy everything{{}, SCMP_ACT_ALLOW};
        const auto open_program = server::seccomp::program(everything, error);
        if (!open_program) return false;
        open_programs = {*open_program, *open_program};
        const fs::path sample = SAMPLE_DIR;
        fs::create_directory(dir.path() / "files");
        fs::create_directory(dir.path() / "no-corpus");
        fs::copy_file(sample / challenge::kFlagPath,
                      dir.path() / "no-corpus" / challenge::kFlagPath);
        for (const auto& [from, to] :
             {std::pair<fs::path, fs::path>{INIT_BINARY, "init"},
              {CHALLENGE_BINARY, "challenge"},
              {HOSTILE_BINARY, "hostile"},
              {sample / challenge::kCorpusPath, fs::path("files") / challenge::kCorpusPath},
              {sample / challenge::kFlagPath, fs::path("files") / challenge::kFlagPath}}) {
            fs::copy_file(from, dir.path() / to);
        }
        for (const char* file : {"init", "challenge", "hostile"}) {
            chmod((dir.path() / file).c_str(), 0755);
        }
        chmod(dir.path().c_str(), 0755);
        chmod((dir.path() / "files").c_str(), 0755);
        chmod((dir.path() / "no-corpus").c_str(), 0755);
        const Outcome encoded =
            run({FANO_BINARY, "encode", "--corpus", (sample / challenge::kCorpusPath).string(),
                 "--passage", (sample / "passage.txt").string()},
                dir.path());
        right_message = encoded.out;
        flag_reply =
            std::string(challenge::kPrompt) + read_file(sample / challenge::kFlagPath) + "\n";
        if (!encoded.exited || encoded.status != 0) error = "fano encode failed: " + encoded.err;
        return error.empty();
    }

    // A slot for `binary`, its files from `files`, under `filters` (ours
    // unless told).
    std::unique_ptr<Slot> slot(const std::string& binary, const char* files = "files",
                               const slot_driver::Programs* filters = nullptr) const {
        const spawner::SlotPaths paths{(dir.path() / "init").string(),
                                       (dir.path() / binary).string(),
                                       (dir.path() / files).string(), false};
        spawner::ChallengeLimits limits;
        limits.cpu_seconds = kCpuSeconds;
        return std::make_unique<Slot>(spawner::bubblewrap_command(paths, limits), account,
                                      filters != nullptr ? *filters : programs);
    }
};

class SlotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        world_ = new World;
        if (!world_->make()) {
            error_ = world_->error;
            delete world_;
            world_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "run as root, to run slots as the sandbox's account";
        ASSERT_NE(world_, nullptr) << error_;
    }

    static World* world_;
    static std::string error_;
};
World* SlotTest::world_ = nullptr;
std::string SlotTest::error_;

void expect_judged(const Judged& judged, const std::string& status, const std::string& output) {
    ASSERT_TRUE(judged.ended) << "no End; the process wrote: " << judged.output;
    EXPECT_EQ(describe(judged.end.wait_status), status);
    EXPECT_EQ(judged.end.reserved, 0u);
    EXPECT_EQ(judged.output, output);
}

TEST_F(SlotTest, MessagesInTurnInOneSlotEachGetTheirOwnReply) {
    const std::string prompt(challenge::kPrompt);
    const struct {
        const char* name;
        std::string message;
        std::string reply;
    } cases[] = {
        {"right message gets the flag", world_->right_message, world_->flag_reply},
        {"wrong message gets the prompt only", "a wrong message\n", prompt},
        {"right message again gets the flag", world_->right_message, world_->flag_reply},
        {"empty input gets the prompt only", "", prompt},
        {"the right message cut short gets the prompt only",
         world_->right_message.substr(0, world_->right_message.size() / 2), prompt},
        {"right message a third time gets the flag", world_->right_message, world_->flag_reply},
    };
    const auto slot = world_->slot("challenge");
    ASSERT_TRUE(slot->started());
    std::uint64_t id = 100;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        expect_judged(slot->judge(++id, one.message), exited(0), one.reply);
    }
}

struct HostileCase {
    const char* name;
    const char* attempt;
    std::string status;
    std::string line;  // what it writes after the prompt
    bool outlive = false;
};

void PrintTo(const HostileCase& one, std::ostream* out) { *out << one.attempt; }

class HostileInReusedSlot : public SlotTest, public ::testing::WithParamInterface<HostileCase> {};

// Each attempt comes after a message in the same slot, and before one: the
// message after must be judged as the one before, in a slot that was fresh.
TEST_P(HostileInReusedSlot, EndsAsExpectedAndTheNextMessageIsJudgedAsInAFreshSlot) {
    const HostileCase& one = GetParam();
    const auto slot = world_->slot("hostile");
    ASSERT_TRUE(slot->started());
    const Judged before = slot->judge(1, "flag\n");
    expect_judged(before, exited(0), world_->flag_reply);
    const Judged attempt = slot->judge(2, std::string(one.attempt) + "\n", one.outlive);
    expect_judged(attempt, one.status, std::string(challenge::kPrompt) + one.line);
    const std::int64_t soft_limit_us = static_cast<std::int64_t>(kCpuSeconds) * 1'000'000;
    if (one.status == killed(SIGKILL) && !one.outlive) {
        EXPECT_GE(attempt.end.cpu_us, soft_limit_us) << "a hard-limit kill comes after the soft";
    }
    if (one.outlive) {
        EXPECT_LT(attempt.end.cpu_us, soft_limit_us);
    }
    const Judged after = slot->judge(3, "flag\n");
    expect_judged(after, describe(before.end.wait_status), before.output);
    EXPECT_EQ(after.errors, before.errors);
}

const HostileCase kHostileCases[] = {
    {"kill_of_the_init_is_forbidden", "kill-init", killed(SIGSYS), ""},
    {"tgkill_of_the_init_is_dropped_by_the_kernel", "tgkill-init", exited(0),
     "tgkill-init: allowed\n"},
    {"no_other_process_lives_to_be_signalled", "tgkill-others", exited(0),
     "tgkill-others: denied errno=ESRCH\n"},
    {"ptrace_is_forbidden", "ptrace", killed(SIGSYS), ""},
    {"fork_is_forbidden", "fork", killed(SIGSYS), ""},
    {"vfork_is_forbidden", "vfork", killed(SIGSYS), ""},
    {"clone_is_forbidden", "clone", killed(SIGSYS), ""},
    {"clone3_is_forbidden", "clone3", killed(SIGSYS), ""},
    {"wait4_is_the_inits_not_the_challenges", "wait4", killed(SIGSYS), ""},
    {"unshare_is_forbidden", "unshare", killed(SIGSYS), ""},
    {"setns_is_forbidden", "setns", killed(SIGSYS), ""},
    {"socket_is_forbidden", "socket", killed(SIGSYS), ""},
    {"socketpair_is_forbidden", "socketpair", killed(SIGSYS), ""},
    {"executable_memory_is_forbidden", "mmap-exec", killed(SIGSYS), ""},
    {"making_memory_executable_is_forbidden", "mprotect-exec", killed(SIGSYS), ""},
    {"opening_for_writing_is_forbidden", "open-write", killed(SIGSYS), ""},
    {"another_abi_is_forbidden", "x32", killed(SIGSYS), ""},
    {"what_is_allowed_exits_0", "none", exited(0), "none: allowed\n"},
    {"leaving_a_file_is_forbidden", "leave-file", killed(SIGSYS), ""},
    {"no_descriptor_beyond_the_standard_three", "descriptors", exited(0),
     "descriptors: denied errno=EBADF\n"},
    {"no_procfs_to_reach_the_init_through", "read-other", exited(0),
     "read-other: denied errno=ENOENT\n"},
    {"the_soft_cpu_limit_sends_sigxcpu", "spin", killed(SIGXCPU), ""},
    {"the_hard_cpu_limit_kills_what_ignores_sigxcpu", "spin-ignoring-xcpu", killed(SIGKILL), ""},
    {"a_kill_from_outside_at_the_wall_limit", "hang", killed(SIGKILL), "", true},
    {"a_crash_ends_by_sigabrt", "abort", killed(SIGABRT), ""},
};

INSTANTIATE_TEST_SUITE_P(Attempts, HostileInReusedSlot, ::testing::ValuesIn(kHostileCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SlotTest, AMissingCorpusIsReportedNotKilled) {
    const auto slot = world_->slot("challenge", "no-corpus");
    ASSERT_TRUE(slot->started());
    expect_judged(slot->judge(1, "a wrong message\n"), exited(0),
                  "open corpus.txt: no such file or directory" + std::string(challenge::kPrompt));
}

// Without our filters, what still stops the hostile program: the file's
// owner and the namespaces; and what only the filters stop.
TEST_F(SlotTest, WithoutTheFiltersTheAccountAndTheNamespacesStillStopSome) {
    const struct {
        const char* attempt;
        const char* line;
    } cases[] = {
        {"fork", "fork: allowed\n"},
        {"mmap-exec", "mmap-exec: allowed\n"},
        {"open-write", "open-write: denied errno=EACCES\n"},
        {"unshare", "unshare: denied errno=EPERM\n"},
    };
    const auto slot = world_->slot("hostile", "files", &world_->open_programs);
    ASSERT_TRUE(slot->started());
    std::uint64_t id = 0;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.attempt);
        expect_judged(slot->judge(++id, std::string(one.attempt) + "\n"), exited(0),
                      std::string(challenge::kPrompt) + one.line);
    }
}

TEST_F(SlotTest, AChallengeThatCannotStartEndsWithStatus126AndTheSlotLives) {
    // corpus.txt in the challenge's place: not executable.
    const spawner::SlotPaths paths{(world_->dir.path() / "init").string(),
                                   (world_->dir.path() / "files" / "corpus.txt").string(),
                                   (world_->dir.path() / "files").string(), false};
    Slot slot(spawner::bubblewrap_command(paths, {}), world_->account, world_->programs);
    ASSERT_TRUE(slot.started());
    for (std::uint64_t id : {1, 2}) expect_judged(slot.judge(id, "flag\n"), exited(126), "");
}

struct EndingCase {
    const char* name;
    std::size_t size;  // of the record
    int descriptors;
};

void PrintTo(const EndingCase& one, std::ostream* out) { *out << one.name; }

class RecordEndsTheSlot : public SlotTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RecordEndsTheSlot, AfterAJudgedMessage) {
    const EndingCase& one = GetParam();
    const auto slot = world_->slot("hostile");
    ASSERT_TRUE(slot->started());
    expect_judged(slot->judge(1, "flag\n"), exited(0), world_->flag_reply);
    ASSERT_TRUE(slot->send_raw(one.size, one.descriptors));
    const auto status = slot->wait_end();
    ASSERT_TRUE(status.has_value()) << "the slot still runs";
    EXPECT_EQ(describe(*status), exited(1));
}

constexpr EndingCase kEndingCases[] = {
    {"short_record", sizeof(slot::Start) - 4, 3}, {"long_record", sizeof(slot::Start) + 8, 3},
    {"two_descriptors", sizeof(slot::Start), 2},  {"four_descriptors", sizeof(slot::Start), 4},
    {"no_descriptors", sizeof(slot::Start), 0},
};

INSTANTIATE_TEST_SUITE_P(Malformed, RecordEndsTheSlot, ::testing::ValuesIn(kEndingCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SlotTest, ClosingTheSocketEndsTheSlot) {
    const auto slot = world_->slot("challenge");
    ASSERT_TRUE(slot->started());
    expect_judged(slot->judge(1, world_->right_message), exited(0), world_->flag_reply);
    slot->close_control();
    const auto status = slot->wait_end();
    ASSERT_TRUE(status.has_value()) << "the slot still runs";
    EXPECT_EQ(describe(*status), exited(0));
}

}  // namespace
