/*
 * Builds the spawner's list of system calls as a policy and has server::seccomp::load put it on
 * the calling process. Children inherit the filter and nothing can lift it again, so the list has
 * to cover the spawner's whole tree: a call that bubblewrap, a slot's init or the challenge needs
 * must be here even if the spawner never makes it. Filters loaded further down can only narrow
 * what passes here, since the kernel takes the strictest answer of all the filters stacked on a
 * process.
 */
#include "server/spawner/confine.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include "server/seccomp_filter.h"

namespace spawner {
namespace {

using server::seccomp::allow;
using server::seccomp::argument_is;

// confine.h says who makes each call.
server::seccomp::Policy spawner_policy() {
    // For calls let through whatever their arguments. An entry that must look at an argument calls
    // allow() itself, with argument_is giving the argument's position, counted from 0, and the
    // value it must have.
    const auto plain = [](const char* name, int syscall) { return allow(name, syscall); };
    // Rules first, then the action for a call that no rule matches. Several rules for one call are
    // alternatives: ioctl passes if its request (argument 1) is any of the four named, and socket
    // if its family (argument 0) is either of two. clone3 is refused rather than left out, since
    // leaving it out would kill the process before glibc could fall back to clone. A call is
    // listed under its first user only: execve, under the slots, also serves bubblewrap and the
    // init, so check the other groups before removing one. mmap and mprotect stay unconditional
    // because bubblewrap's dynamic loader maps executable code.
    return {{
                // The spawner itself.
                plain("epoll_create1", SCMP_SYS(epoll_create1)),
                plain("epoll_ctl", SCMP_SYS(epoll_ctl)),
                plain("epoll_wait", SCMP_SYS(epoll_wait)),
                plain("epoll_pwait", SCMP_SYS(epoll_pwait)),
                plain("eventfd2", SCMP_SYS(eventfd2)),
                plain("timerfd_create", SCMP_SYS(timerfd_create)),
                plain("timerfd_settime", SCMP_SYS(timerfd_settime)),
                plain("futex", SCMP_SYS(futex)),
                plain("read", SCMP_SYS(read)),
                plain("write", SCMP_SYS(write)),
                plain("close", SCMP_SYS(close)),
                plain("mmap", SCMP_SYS(mmap)),
                plain("mprotect", SCMP_SYS(mprotect)),
                plain("munmap", SCMP_SYS(munmap)),
                plain("madvise", SCMP_SYS(madvise)),
                plain("mremap", SCMP_SYS(mremap)),
                plain("brk", SCMP_SYS(brk)),
                plain("rt_sigaction", SCMP_SYS(rt_sigaction)),
                plain("rt_sigprocmask", SCMP_SYS(rt_sigprocmask)),
                plain("rt_sigreturn", SCMP_SYS(rt_sigreturn)),
                plain("sigaltstack", SCMP_SYS(sigaltstack)),
                plain("clock_gettime", SCMP_SYS(clock_gettime)),
                plain("clock_nanosleep", SCMP_SYS(clock_nanosleep)),
                plain("nanosleep", SCMP_SYS(nanosleep)),
                plain("sched_yield", SCMP_SYS(sched_yield)),
                plain("exit", SCMP_SYS(exit)),
                plain("exit_group", SCMP_SYS(exit_group)),
                plain("getpid", SCMP_SYS(getpid)),
                plain("gettid", SCMP_SYS(gettid)),
                plain("tgkill", SCMP_SYS(tgkill)),
                plain("set_robust_list", SCMP_SYS(set_robust_list)),
                plain("rseq", SCMP_SYS(rseq)),
                // Its channels.
                plain("recvmsg", SCMP_SYS(recvmsg)),
                plain("sendmsg", SCMP_SYS(sendmsg)),
                allow("socketpair", SCMP_SYS(socketpair), {argument_is(0, AF_UNIX)}),
                plain("pipe", SCMP_SYS(pipe)),
                plain("pipe2", SCMP_SYS(pipe2)),
                plain("fcntl", SCMP_SYS(fcntl)),
                allow("ioctl", SCMP_SYS(ioctl), {argument_is(1, FIONBIO)}),
                allow("ioctl", SCMP_SYS(ioctl), {argument_is(1, FIOCLEX)}),
                // Its slots.
                plain("clone", SCMP_SYS(clone)),
                server::seccomp::refuse("clone3", SCMP_SYS(clone3)),
                plain("execve", SCMP_SYS(execve)),
                plain("pidfd_open", SCMP_SYS(pidfd_open)),
                plain("wait4", SCMP_SYS(wait4)),
                plain("kill", SCMP_SYS(kill)),
                plain("getppid", SCMP_SYS(getppid)),
                plain("setsid", SCMP_SYS(setsid)),
                plain("setpriority", SCMP_SYS(setpriority)),
                plain("prlimit64", SCMP_SYS(prlimit64)),
                plain("prctl", SCMP_SYS(prctl)),
                plain("dup2", SCMP_SYS(dup2)),
                plain("dup3", SCMP_SYS(dup3)),
                plain("close_range", SCMP_SYS(close_range)),
                // Orphans, through /proc.
                plain("openat", SCMP_SYS(openat)),
                plain("newfstatat", SCMP_SYS(newfstatat)),
                plain("fstat", SCMP_SYS(fstat)),
                plain("lseek", SCMP_SYS(lseek)),
                plain("getdents64", SCMP_SYS(getdents64)),
                // bubblewrap.
                plain("access", SCMP_SYS(access)),
                plain("faccessat", SCMP_SYS(faccessat)),
                plain("faccessat2", SCMP_SYS(faccessat2)),
                plain("arch_prctl", SCMP_SYS(arch_prctl)),
                plain("set_tid_address", SCMP_SYS(set_tid_address)),
                plain("getrandom", SCMP_SYS(getrandom)),
                plain("pread64", SCMP_SYS(pread64)),
                plain("readlink", SCMP_SYS(readlink)),
                plain("readlinkat", SCMP_SYS(readlinkat)),
                plain("getuid", SCMP_SYS(getuid)),
                plain("getgid", SCMP_SYS(getgid)),
                plain("geteuid", SCMP_SYS(geteuid)),
                plain("getegid", SCMP_SYS(getegid)),
                plain("capget", SCMP_SYS(capget)),
                plain("capset", SCMP_SYS(capset)),
                plain("unshare", SCMP_SYS(unshare)),
                plain("mount", SCMP_SYS(mount)),
                plain("umount2", SCMP_SYS(umount2)),
                plain("pivot_root", SCMP_SYS(pivot_root)),
                plain("chdir", SCMP_SYS(chdir)),
                plain("fchdir", SCMP_SYS(fchdir)),
                plain("getcwd", SCMP_SYS(getcwd)),
                plain("mkdir", SCMP_SYS(mkdir)),
                plain("mkdirat", SCMP_SYS(mkdirat)),
                plain("symlink", SCMP_SYS(symlink)),
                plain("symlinkat", SCMP_SYS(symlinkat)),
                plain("openat2", SCMP_SYS(openat2)),
                plain("statfs", SCMP_SYS(statfs)),
                plain("fstatfs", SCMP_SYS(fstatfs)),
                plain("umask", SCMP_SYS(umask)),
                plain("poll", SCMP_SYS(poll)),
                plain("ppoll", SCMP_SYS(ppoll)),
                plain("signalfd4", SCMP_SYS(signalfd4)),
                allow("socket", SCMP_SYS(socket), {argument_is(0, AF_NETLINK)}),
                allow("socket", SCMP_SYS(socket), {argument_is(0, AF_UNIX)}),
                plain("bind", SCMP_SYS(bind)),
                plain("sendto", SCMP_SYS(sendto)),
                plain("recvfrom", SCMP_SYS(recvfrom)),
                allow("ioctl", SCMP_SYS(ioctl), {argument_is(1, TCGETS)}),
                allow("ioctl", SCMP_SYS(ioctl), {argument_is(1, SIOCGIFINDEX)}),
                // The slot's init and the challenge.
                plain("vfork", SCMP_SYS(vfork)),
                plain("seccomp", SCMP_SYS(seccomp)),
            },
            SCMP_ACT_KILL_PROCESS};
}

}  // namespace

// The preconditions come from the kernel: without no_new_privs an unprivileged process may not
// load a filter, and a filter normally binds only the thread that loads it and whatever that
// thread starts later, so a thread already running could stay outside. Call it once: a second call
// would stack another copy on the first.
bool confine(std::string& error) {
    // Once this succeeds the filter is in force, so everything the caller does from its return
    // onwards must already be on the list.
    if (server::seccomp::load(spawner_policy(), error)) return true;
    // The right-hand side is built before the assignment, so the reason load() left in `error`
    // survives behind the prefix, which tells the reader whose filter failed.
    error = "the spawner's filter: " + error;
    return false;
}

}  // namespace spawner
