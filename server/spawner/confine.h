// The spawner's own seccomp filter, loaded once at its start, before it
// reads the listener's first record.
//
// Filters are inherited: everything the spawner starts (bubblewrap, a
// slot's init, every challenge) runs under this one too, beneath its own.
// So the list is what the spawner, bubblewrap and the slot's init do, as
// traced (strace -f of the spawner and its children through the service's
// tests, kept to the calls seen, widened only where glibc or a newer
// bubblewrap may pick a sibling call). Anything else kills the process
// with SIGSYS; a spawner so ended is logged by the supervisor as
// `spawner-died signal=31` and replaced, and a bubblewrap so ended fails
// the slot's start, which the pool logs.
//
//   The spawner itself (Asio's loop, its log writer thread, glibc):
//     epoll_create1, epoll_ctl, epoll_wait, epoll_pwait, eventfd2,
//     timerfd_create, timerfd_settime, futex, read, write, close,
//     mmap, mprotect, munmap, madvise, mremap, brk, rt_sigaction,
//     rt_sigprocmask, rt_sigreturn, sigaltstack, clock_gettime,
//     clock_nanosleep, nanosleep, sched_yield, exit, exit_group,
//     getpid, gettid, tgkill, set_robust_list, rseq
//   Its channels: recvmsg, sendmsg, socketpair (AF_UNIX only), pipe,
//     pipe2,
//     fcntl, ioctl (FIONBIO and FIOCLEX only, besides bubblewrap's below)
//   Its slots: clone (a fork; bubblewrap's clone with new namespaces),
//     clone3 (fails with ENOSYS: glibc falls back to clone), execve,
//     pidfd_open, wait4, kill (its own account's processes only, as it
//     runs as that account), getppid, setsid, setpriority, prlimit64,
//     prctl, dup2, dup3, close_range
//   Orphans: openat, newfstatat, fstat, lseek, getdents64 (reading
//     /proc/self/task/*/children)
//   bubblewrap, dynamically linked: access, faccessat, faccessat2,
//     arch_prctl, set_tid_address, getrandom, pread64, readlink,
//     readlinkat, getuid, getgid, geteuid, getegid, capget, capset,
//     unshare, mount, umount2, pivot_root, chdir, fchdir, getcwd, mkdir,
//     mkdirat, symlink, symlinkat, openat2, statfs, fstatfs, umask, poll,
//     ppoll, signalfd4, socket (AF_NETLINK and AF_UNIX only), bind,
//     sendto, recvfrom (its loopback in the new network namespace), ioctl
//     (TCGETS, SIOCGIFINDEX)
//   The slot's init and the challenge: vfork, seccomp (adding a filter),
//     and the calls above.
//
// Forbidden, among the rest: ptrace, process_vm_readv and _writev, kcmp,
// pidfd_getfd, setns, bpf, perf_event_open, userfaultfd, io_uring_*,
// kexec_*, init_module and its kin, keyctl, add_key, request_key,
// personality, chroot, the new mount API (fsopen and its kin), socket of
// any family but AF_UNIX and AF_NETLINK, connect, listen, accept.
#pragma once

#include <string>

namespace spawner {

// Loads the filter above into the calling process, which must have
// no_new_privs set and no other thread. False with `error` set to one
// sentence on failure.
bool confine(std::string& error);

}  // namespace spawner
