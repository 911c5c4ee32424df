// The system calls a sandboxed challenge process may make, and those of a
// slot, as BPF programs for bubblewrap's --seccomp and for a slot's init.
//
// The challenge's program. Anything else kills the whole process with
// SIGSYS, which bubblewrap reports as exit status 128 + 31 = 159, and a
// slot's init as a wait status killed by SIGSYS; the listener logs that as
// a forbidden system call. Run by a fresh bubblewrap per message, it applies
// to bubblewrap's own init too (PID 1 of the sandbox), and an init killed by
// it also ends bubblewrap with 159, but before any prompt. The list is what
// the statically linked challenge and that init do once the filter is in
// place, and no more:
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
//                   the heap, and the memory corpus.txt is read into.
//   openat (read-only), newfstatat, read, write, close
//                   reading corpus.txt and the flag, the one read of the
//                   message, the replies; bubblewrap's init writes the
//                   child's status to the bubblewrap outside.
//   rt_sigaction    the challenge ignores SIGPIPE.
//   wait4           bubblewrap's init reaps the challenge.
//   exit_group      the way out.
//   rt_sigprocmask, getpid, gettid, tgkill (SIGABRT only)
//                   abort()'s way out, so that a crash (an uncaught
//                   std::bad_alloc, say) ends by SIGABRT, status 134, rather
//                   than looking like a forbidden call. In a slot, a
//                   tgkill at the init (PID 1) is dropped by the kernel, and
//                   no other process of the slot lives beside the challenge.
//
// Among what is forbidden, and tested to be: fork, vfork, clone and clone3
// (no new processes or threads), unshare and setns, socket and socketpair,
// ptrace, kill, executable memory, opening for writing. System calls of
// another ABI (x32, and 32-bit int 0x80 where the kernel has it) kill the
// process too.
//
// The slot's program, loaded by a slot's bubblewrap, binds the slot's init
// (server/slot/protocol.h) and, stacked under the challenge's own program,
// every challenge process it starts: a call must pass both, so what the
// slot's program adds is never the challenge's. It is the challenge's list
// and what the init does besides:
//
//   recvmsg, sendmsg (on the spawner's socket, kControlFd, only)
//                   a Start record with its descriptors in, an End out.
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

namespace server {

// The challenge's allowlist above as a BPF program for the machine's own
// architecture (x86_64 here), ready to be written to bubblewrap's --seccomp
// descriptor or a slot's kFilterFd. On failure (libseccomp refuses a rule,
// the kernel lacks an action, a memfd cannot be made) returns nullopt and
// sets `error` to a sentence naming the step that failed.
std::optional<std::vector<unsigned char>> challenge_program(std::string& error);

// The slot's allowlist above, for a slot's bubblewrap (--seccomp); fails as
// challenge_program does.
std::optional<std::vector<unsigned char>> slot_program(std::string& error);

}  // namespace server
