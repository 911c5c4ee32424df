// The system calls a sandboxed challenge process may make, as the BPF
// program bubblewrap loads with --seccomp just before it runs the challenge.
//
// Anything else kills the whole process with SIGSYS, which bubblewrap
// reports as exit status 128 + 31 = 159; the listener logs that as a
// forbidden system call. bubblewrap applies the filter to its own init too
// (PID 1 of the sandbox), and an init killed by it also ends bubblewrap with
// 159, but before any prompt. The list is what the statically linked
// challenge and that init do once the filter is in place, and no more:
//
//   execve          bubblewrap loads the filter, then starts the challenge.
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
//                   than looking like a forbidden call.
//
// Among what is forbidden, and tested to be: fork, vfork, clone and clone3
// (no new processes or threads), unshare and setns, socket and socketpair,
// ptrace, executable memory, opening for writing. System calls of another
// ABI (x32, and 32-bit int 0x80 where the kernel has it) kill the process
// too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace server {

// The allowlist above as a BPF program for the machine's own architecture
// (x86_64 here), ready to be written to bubblewrap's --seccomp descriptor.
// On failure (libseccomp refuses a rule, the kernel lacks an action, a
// memfd cannot be made) returns nullopt and sets `error` to a sentence
// naming the step that failed.
std::optional<std::vector<unsigned char>> seccomp_program(std::string& error);

}  // namespace server
