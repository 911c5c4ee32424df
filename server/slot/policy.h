// The system calls a slot's init may make, and those of the challenge each
// message runs, as BPF programs: bubblewrap loads the slot's (--seccomp),
// and the init adds the challenge's to every challenge process it starts
// (server/slot/protocol.h). Filters stack: a challenge's call must pass
// both, and everything above them too (the spawner's own filter,
// server/spawner/confine.h).
//
// The challenge's program. Anything else kills the whole process with
// SIGSYS, which the init reports as a wait status killed by SIGSYS; the
// listener logs that as a forbidden system call. The list is what the
// statically linked challenge does once the filter is in place, and no
// more:
//
//   execve          the filter is loaded, then the challenge started.
//   arch_prctl (ARCH_SET_FS only), set_tid_address, set_robust_list,
//   prlimit64 (reading its own limits only), getrandom
//                   glibc's start-up in a static program: thread pointer,
//                   thread id, robust futex list, stack size, malloc's
//                   random key.
//   rseq, readlink  start-up probes glibc copes without: they fail with
//                   ENOSYS rather than being allowed, so the process keeps
//                   no restartable sequences and reads no links, and rather
//                   than killing, so that the challenge starts at all.
//   brk, mmap and mprotect (never executable memory), munmap,
//   madvise (MADV_HUGEPAGE and MADV_POPULATE_WRITE only)
//                   the heap, and the memory corpus.txt is read into or
//                   mapped at.
//   openat (read-only), newfstatat, fstat, read, write, close
//                   reading corpus.txt and the flag, the one read of the
//                   message, the replies.
//   rt_sigaction    the challenge ignores SIGPIPE.
//   exit_group      the way out.
//   rt_sigprocmask, getpid, gettid, tgkill (SIGABRT only)
//                   abort()'s way out, so that a crash (an uncaught
//                   std::bad_alloc, say) ends by SIGABRT, status 134, rather
//                   than looking like a forbidden call. A tgkill at the
//                   init (PID 1) is dropped by the kernel, and no other
//                   process of the slot lives beside the challenge.
//
// Among what is forbidden, and tested to be: fork, vfork, clone and clone3
// (no new processes or threads), unshare and setns, socket and socketpair,
// ptrace, kill, wait4, executable memory, opening for writing.
//
// The slot's program binds the slot's init and, stacked under the
// challenge's own program, every challenge process it starts: so what the
// slot's program adds is never the challenge's. It is the challenge's list
// and what the init does besides:
//
//   recvmsg, sendmsg (on the spawner's socket, kControlFd, only)
//                   a Start record with its descriptors in, an End out.
//   wait4           the init reaps each challenge, and learns its CPU time.
//   clone (without CLONE_NEW*, CLONE_THREAD, CLONE_VM, CLONE_PARENT or
//   CLONE_PTRACE)   fork: a new process in the slot's namespaces.
//   clone3          fails with ENOSYS, and glibc falls back to clone.
//   vfork           how the init starts each challenge: a fork that copies
//                   no page tables, the init held until the child execs.
//   fcntl (F_DUPFD_CLOEXEC only), dup2, close_range
//                   the child puts the message's descriptors on 0, 1 and 2
//                   and closes the rest.
//   prlimit64 (its own limits)
//                   the child takes the challenge's limits.
//   chdir           the child starts in the files' directory.
//   prctl (PR_SET_NO_NEW_PRIVS only), seccomp (SECCOMP_SET_MODE_FILTER,
//   no flags)       the child adds the challenge's program.
//
// Still forbidden there: unshare and setns, ptrace, socket and socketpair,
// kill, and every other process's limits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/seccomp_filter.h"

namespace slot {

server::seccomp::Policy challenge_policy();
server::seccomp::Policy slot_policy();

// The programs of the two policies, as server::seccomp::program() makes
// them (and fails).
std::optional<std::vector<unsigned char>> challenge_program(std::string& error);
std::optional<std::vector<unsigned char>> slot_program(std::string& error);

}  // namespace slot
