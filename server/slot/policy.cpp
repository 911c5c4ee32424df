#include "server/slot/policy.h"

#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <asm/prctl.h>
#include <fcntl.h>
#include <signal.h>

#include "server/slot/protocol.h"

namespace slot {
namespace {

using server::seccomp::allow;
using server::seccomp::argument_is;
using server::seccomp::argument_lacks;
using server::seccomp::refuse;
using server::seccomp::Rule;

std::vector<Rule> challenge_rules() {
    constexpr std::uint64_t kExec = PROT_EXEC;
    constexpr std::uint64_t kWriting = O_ACCMODE | O_CREAT;
    return {
        // The init loads the filter, then starts the challenge.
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
        allow("fstat", SCMP_SYS(fstat)),
        allow("read", SCMP_SYS(read)),
        allow("write", SCMP_SYS(write)),
        allow("close", SCMP_SYS(close)),
        // The challenge ignores SIGPIPE.
        allow("rt_sigaction", SCMP_SYS(rt_sigaction)),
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
// add the challenge's filter, execute it and reap it.
std::vector<Rule> slot_rules() {
    constexpr std::uint64_t kNewProcessOnly =
        CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
        CLONE_NEWNET | CLONE_THREAD | CLONE_VM | CLONE_PARENT | CLONE_PTRACE;
    std::vector<Rule> rules = challenge_rules();
    rules.insert(rules.end(),
                 {
                     allow("recvmsg", SCMP_SYS(recvmsg), {argument_is(0, kControlFd)}),
                     allow("sendmsg", SCMP_SYS(sendmsg), {argument_is(0, kControlFd)}),
                     allow("wait4", SCMP_SYS(wait4)),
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

}  // namespace

server::seccomp::Policy challenge_policy() { return {challenge_rules(), SCMP_ACT_KILL_PROCESS}; }

server::seccomp::Policy slot_policy() { return {slot_rules(), SCMP_ACT_KILL_PROCESS}; }

std::optional<std::vector<unsigned char>> challenge_program(std::string& error) {
    return server::seccomp::program(challenge_policy(), error);
}

std::optional<std::vector<unsigned char>> slot_program(std::string& error) {
    return server::seccomp::program(slot_policy(), error);
}

}  // namespace slot
