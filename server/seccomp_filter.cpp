#include "server/seccomp_filter.h"

#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <asm/prctl.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "server/slot/protocol.h"

namespace server {
namespace {

// A system call and what the filter does with it, when its arguments match
// every condition (always, when there are none).
struct Rule {
    const char* name;
    int syscall;
    std::uint32_t action;
    std::vector<scmp_arg_cmp> conditions;
};

scmp_arg_cmp argument_is(unsigned int argument, std::uint64_t value) {
    return {argument, SCMP_CMP_EQ, value, 0};
}

// The argument has none of the bits of `bits` set.
scmp_arg_cmp argument_lacks(unsigned int argument, std::uint64_t bits) {
    return {argument, SCMP_CMP_MASKED_EQ, bits, 0};
}

Rule allow(const char* name, int syscall, std::vector<scmp_arg_cmp> conditions = {}) {
    return {name, syscall, SCMP_ACT_ALLOW, std::move(conditions)};
}

// For probes glibc makes at start-up and copes with failing.
Rule refuse(const char* name, int syscall) { return {name, syscall, SCMP_ACT_ERRNO(ENOSYS), {}}; }

std::vector<Rule> challenge_rules() {
    constexpr std::uint64_t kExec = PROT_EXEC;
    constexpr std::uint64_t kWriting = O_ACCMODE | O_CREAT;
    return {
        // bubblewrap loads the filter, then starts the challenge.
        allow("execve", SCMP_SYS(execve)),
        // glibc's start-up in a static program.
        allow("arch_prctl", SCMP_SYS(arch_prctl), {argument_is(0, ARCH_SET_FS)}),
        allow("set_tid_address", SCMP_SYS(set_tid_address)),
        allow("set_robust_list", SCMP_SYS(set_robust_list)),
        allow("prlimit64", SCMP_SYS(prlimit64), {argument_is(0, 0), argument_is(2, 0)}),
        allow("getrandom", SCMP_SYS(getrandom)),
        refuse("rseq", SCMP_SYS(rseq)),
        refuse("readlink", SCMP_SYS(readlink)),
        // Memory, never executable.
        allow("brk", SCMP_SYS(brk)),
        allow("mmap", SCMP_SYS(mmap), {argument_lacks(2, kExec)}),
        allow("mprotect", SCMP_SYS(mprotect), {argument_lacks(2, kExec)}),
        allow("munmap", SCMP_SYS(munmap)),
        allow("madvise", SCMP_SYS(madvise), {argument_is(2, MADV_HUGEPAGE)}),
        allow("madvise", SCMP_SYS(madvise), {argument_is(2, MADV_POPULATE_WRITE)}),
        // Files: read-only opens, reads and writes on what is open.
        allow("openat", SCMP_SYS(openat), {argument_lacks(2, kWriting)}),
        allow("newfstatat", SCMP_SYS(newfstatat)),
        allow("read", SCMP_SYS(read)),
        allow("write", SCMP_SYS(write)),
        allow("close", SCMP_SYS(close)),
        // The challenge ignores SIGPIPE; bubblewrap's init reaps it.
        allow("rt_sigaction", SCMP_SYS(rt_sigaction)),
        allow("wait4", SCMP_SYS(wait4)),
        // The way out, and abort()'s, so that a crash ends by SIGABRT
        // rather than looking like a forbidden call.
        allow("exit_group", SCMP_SYS(exit_group)),
        allow("rt_sigprocmask", SCMP_SYS(rt_sigprocmask)),
        allow("getpid", SCMP_SYS(getpid)),
        allow("gettid", SCMP_SYS(gettid)),
        allow("tgkill", SCMP_SYS(tgkill), {argument_is(2, SIGABRT)}),
    };
}

// The challenge's calls, and what a slot's init does besides: take a
// message's descriptors and answer on its socket, fork, set the child up,
// add the challenge's filter and execute it.
std::vector<Rule> slot_rules() {
    constexpr std::uint64_t kNewProcessOnly =
        CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
        CLONE_NEWNET | CLONE_THREAD | CLONE_VM | CLONE_PARENT | CLONE_PTRACE;
    std::vector<Rule> rules = challenge_rules();
    rules.insert(rules.end(),
                 {
                     allow("recvmsg", SCMP_SYS(recvmsg), {argument_is(0, slot::kControlFd)}),
                     allow("sendmsg", SCMP_SYS(sendmsg), {argument_is(0, slot::kControlFd)}),
                     // fork, as glibc makes it: clone into a new process, nothing shared
                     // or new; clone3 fails, and glibc falls back to clone.
                     allow("clone", SCMP_SYS(clone), {argument_lacks(0, kNewProcessOnly)}),
                     refuse("clone3", SCMP_SYS(clone3)),
                     // How the init starts each challenge: no page tables copied, and the
                     // init waits until the child has exec'd or died.
                     allow("vfork", SCMP_SYS(vfork)),
                     // The child: its descriptors, limits, working directory, and filter.
                     allow("fcntl", SCMP_SYS(fcntl), {argument_is(1, F_DUPFD_CLOEXEC)}),
                     allow("dup2", SCMP_SYS(dup2)),
                     allow("close_range", SCMP_SYS(close_range)),
                     allow("prlimit64", SCMP_SYS(prlimit64), {argument_is(0, 0)}),
                     allow("chdir", SCMP_SYS(chdir)),
                     allow("prctl", SCMP_SYS(prctl), {argument_is(0, PR_SET_NO_NEW_PRIVS)}),
                     allow("seccomp", SCMP_SYS(seccomp),
                           {argument_is(0, SECCOMP_SET_MODE_FILTER), argument_is(1, 0)}),
                 });
    return rules;
}

// libseccomp's failures are negative error numbers.
std::string failure(const std::string& step, int result) {
    return "seccomp: " + step + ": " + std::strerror(-result);
}

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

// A filter that kills the process for anything not in `rules`, and for any
// system call made as another architecture.
Filter build_filter(const std::vector<Rule>& rules, std::string& error) {
    Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter) {
        error = "seccomp: cannot start a filter that kills the process";
        return nullptr;
    }
    int result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (result < 0) {
        error = failure("cannot kill for a foreign architecture", result);
        return nullptr;
    }
    for (const Rule& rule : rules) {
        result = seccomp_rule_add_array(filter.get(), rule.action, rule.syscall,
                                        static_cast<unsigned int>(rule.conditions.size()),
                                        rule.conditions.data());
        if (result < 0) {
            error = failure(std::string("cannot add the rule for ") + rule.name, result);
            return nullptr;
        }
    }
    return filter;
}

// Closes the descriptor it holds, once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// All bytes of `fd` from its start.
std::optional<std::vector<unsigned char>> read_back(int fd, std::string& error) {
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::string("seccomp: cannot read the program back: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

// `rules` as a BPF program.
std::optional<std::vector<unsigned char>> program(const std::vector<Rule>& rules,
                                                  std::string& error) {
    const Filter filter = build_filter(rules, error);
    if (!filter) return std::nullopt;
    const Descriptor memory(memfd_create("seccomp", MFD_CLOEXEC));
    if (memory.get() < 0) {
        error = std::string("seccomp: cannot make a memfd: ") + std::strerror(errno);
        return std::nullopt;
    }
    const int result = seccomp_export_bpf(filter.get(), memory.get());
    if (result < 0) {
        error = failure("cannot export the program", result);
        return std::nullopt;
    }
    return read_back(memory.get(), error);
}

}  // namespace

std::optional<std::vector<unsigned char>> challenge_program(std::string& error) {
    return program(challenge_rules(), error);
}

std::optional<std::vector<unsigned char>> slot_program(std::string& error) {
    return program(slot_rules(), error);
}

}  // namespace server
