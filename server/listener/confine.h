// The listener's confinement: what the process that reads every player's
// byte gives up, once, before it reads the first one.
//
// After confine() the listener runs as its own account with every
// capability set empty, no_new_privs, not dumpable, and under the seccomp
// filter below. It keeps its bound sockets and whatever else it opened
// before; it can never again start a program, make a process, look into
// another one or change what the host sees.
//
// The filter is a denylist: anything not named here is allowed. The
// listener is a network server on Asio (epoll, timerfd, eventfd, accept4,
// sendmsg and recvmsg with SCM_RIGHTS, futex, mmap, a log writer thread),
// and an allowlist of what glibc and Asio happen to call today would break
// on the next upgrade of either. What it must never do is short to list,
// and each of these ends the whole process with SIGSYS:
//
//   execve, execveat          no program of any kind: a memory bug must not
//                             become a shell.
//   fork, vfork, clone without CLONE_THREAD
//                             no new processes; threads only (clone's
//                             first argument is checked for CLONE_THREAD).
//   ptrace, process_vm_readv, process_vm_writev, kcmp, pidfd_getfd
//                             no reading or writing another process,
//                             or taking its descriptors.
//   unshare, setns            no namespaces: new user namespaces are the
//                             kernel's widest door for an unprivileged
//                             process.
//   mount, umount2, pivot_root, chroot, open_tree, move_mount, fsopen,
//   fsconfig, fsmount, fspick, mount_setattr
//                             nothing changes what the filesystem looks like.
//   bpf, perf_event_open, userfaultfd, io_uring_setup, io_uring_enter,
//   io_uring_register         kernel interfaces with a long record of
//                             exploits, none of which Asio uses here (and
//                             io_uring's operations bypass seccomp).
//   kexec_load, kexec_file_load, init_module, finit_module, delete_module
//                             no kernel code.
//   keyctl, add_key, request_key
//                             the kernel keyring is shared per user and has
//                             had its own exploits.
//   personality               no changing how the kernel reads the
//                             process's own calls.
//
// clone3 fails with ENOSYS instead of killing: its flags sit in memory,
// where seccomp cannot read them, and glibc starts threads with clone when
// clone3 is missing. System calls of another ABI (x32, and 32-bit int 0x80)
// kill the process, so that the denylist cannot be stepped around under
// another number.
//
// LeakSanitizer's check at exit clones and ptraces, so a sanitized listener
// ends with _exit or runs with detect_leaks=0.
#pragma once

#include <sys/types.h>

#include <string>

namespace listener {

// The listener's own account, never 0.
struct Confinement {
    uid_t uid;
    gid_t gid;
};

// Called once, in the listener process, after its sockets are bound and its
// log writer thread has started (so that TSYNC covers it), before any
// player's byte is read.
//
// In order: drops every capability from the bounding set (when the process
// holds CAP_SETPCAP; without it the set stays as inherited, which no
// longer matters once execve is gone and no_new_privs is set); clears the
// supplementary groups and sets the real, effective and saved gid and then
// uid (when running as root; a process that is already `uid` and `gid`
// skips the change, and any other non-root process fails); clears the
// ambient set and the inheritable, permitted and effective sets; sets
// PR_SET_NO_NEW_PRIVS and PR_SET_DUMPABLE 0; and loads the filter above
// with SECCOMP_FILTER_FLAG_TSYNC.
//
// Threads already running get the uid, gid and groups (glibc applies them
// to every thread), lose their permitted, effective and ambient sets with
// the uid, and get no_new_privs and the filter through TSYNC; their
// bounding and inheritable sets, which only an execve would read, stay.
//
// Returns true when all of that held. On any failure returns false with
// `error` set to one sentence naming the step; the process is then
// partly confined, and the caller exits.
bool confine(const Confinement& confinement, std::string& error);

// Tries to run /bin/true, for a test that shows the filter ends the
// listener. Under the filter it never returns; without it the process
// becomes /bin/true, and it returns only if execve failed.
void try_exec_for_test();

}  // namespace listener
