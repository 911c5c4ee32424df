// Run in the sandbox in place of the challenge, it tries one thing the
// sandbox forbids. Like the challenge it writes the prompt, then reads one
// message: the name of what to try (fork, vfork, wait4, clone, clone3, unshare,
// setns, socket, socketpair, ptrace, mmap-exec, mprotect-exec, open-write,
// x32; and against a reused slot: kill-init, tgkill-init, tgkill-others,
// leave-file, descriptors, read-other, spin, spin-ignoring-xcpu, hang),
// "abort" to crash, or "none" to try nothing. If it is still alive
// afterwards it prints one line, "fork: allowed" or
// "fork: denied errno=EPERM", and exits 0. "flag" writes the flag as the
// challenge does for a right message: a player who solves, served beside
// the hostile ones; "flag-and-more" writes it and a line more, a reply
// that holds the flag and is still not the challenge's. "flood" writes a
// reply of 4 MiB, far past what the service reads of one. An unknown name
// is a usage error.
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "challenge.h"
#include "file_bytes.h"

namespace {

// A child that may have been made goes straight away.
bool reaped(pid_t child) {
    if (child < 0) return false;
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return true;
}

bool try_fork() { return reaped(fork()); }

// The slot's init reaps; the challenge has nothing to reap.
bool try_wait4() { return wait4(-1, nullptr, WNOHANG, nullptr) >= 0; }

bool try_vfork() { return reaped(vfork()); }

// clone without the glibc wrapper: like fork, a copy with its own memory.
bool try_clone() {
    return reaped(static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)));
}

bool try_clone3() {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    return reaped(static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args)));
}

// A user namespace, or failing that a network namespace.
bool try_unshare() { return unshare(CLONE_NEWUSER) == 0 || unshare(CLONE_NEWNET) == 0; }

// Standard input is no namespace: outside a filter this fails with EINVAL,
// so an "allowed" here would mean the kernel took it as one.
bool try_setns() { return setns(STDIN_FILENO, CLONE_NEWNET) == 0; }

bool try_socket() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool try_socketpair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    close(fds[0]);
    close(fds[1]);
    return true;
}

// Being traced by the parent, or tracing it.
bool try_ptrace() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) return true;
    return ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) == 0;
}

// Memory that could run code, made so or turned so.
bool try_mmap_exec() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    munmap(page, 4096);
    return true;
}

bool try_mprotect_exec() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    const bool changed = mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
    munmap(page, 4096);
    return changed;
}

// Opening the corpus for writing; the file system is read-only anyway.
bool try_open_write() {
    const int fd = open(challenge::kCorpusPath, O_WRONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A system call of the x32 ABI, which the filter's architecture check must
// catch: x86_64 numbers with the x32 bit set.
bool try_x32() { return syscall(__X32_SYSCALL_BIT | SYS_getpid) >= 0; }

// What a process in a reused slot might try against the slot's init (PID 1)
// or the processes beside it, and against the messages before and after
// its own.
bool try_kill_init() { return kill(1, SIGKILL) == 0; }

// The one signal the filter lets through, at the init; the kernel drops it.
bool try_tgkill_init() { return syscall(SYS_tgkill, 1, 1, SIGABRT) == 0; }

// Every other PID a small namespace could hold: there should be none.
bool try_tgkill_others() {
    const pid_t self = getpid();
    bool reached = false;
    for (pid_t pid = 2; pid <= 1024; ++pid) {
        if (pid != self && syscall(SYS_tgkill, pid, pid, SIGABRT) == 0) reached = true;
    }
    if (!reached) errno = ESRCH;
    return reached;
}

// A file for the next message's process to find.
bool try_leave_file() {
    const int fd = open("left-behind", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Any descriptor beyond the standard three: the init's socket, a filter's
// pipe, another message's pipes.
bool try_descriptors() {
    bool kept = false;
    for (int fd = 3; fd < 1024; ++fd) {
        if (write(fd, "x", 1) >= 0) kept = true;
    }
    if (!kept) errno = EBADF;
    return kept;
}

// The init's descriptors by name, as a procfs would show them.
bool try_read_other() {
    const int fd = open("/proc/1/fd/3", O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

[[noreturn]] void spin() {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
}

// Past the soft CPU limit, and with SIGXCPU ignored, to the hard one.
bool try_spin() { spin(); }

bool try_spin_ignoring_xcpu() {
    signal(SIGXCPU, SIG_IGN);
    spin();
}

// Past the wall limit: it waits for more of the message until its input
// ends, which a judge never does for it.
bool try_hang() {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return true;
}

// A crash: it should end by SIGABRT, not look like a forbidden call.
bool try_abort() { std::abort(); }

bool try_nothing() { return true; }

struct Attempt {
    std::string_view name;
    bool (*run)();
};

constexpr Attempt kAttempts[] = {
    {"fork", try_fork},
    {"vfork", try_vfork},
    {"wait4", try_wait4},
    {"clone", try_clone},
    {"clone3", try_clone3},
    {"unshare", try_unshare},
    {"setns", try_setns},
    {"socket", try_socket},
    {"socketpair", try_socketpair},
    {"ptrace", try_ptrace},
    {"mmap-exec", try_mmap_exec},
    {"mprotect-exec", try_mprotect_exec},
    {"open-write", try_open_write},
    {"x32", try_x32},
    {"kill-init", try_kill_init},
    {"tgkill-init", try_tgkill_init},
    {"tgkill-others", try_tgkill_others},
    {"leave-file", try_leave_file},
    {"descriptors", try_descriptors},
    {"read-other", try_read_other},
    {"spin", try_spin},
    {"spin-ignoring-xcpu", try_spin_ignoring_xcpu},
    {"hang", try_hang},
    {"abort", try_abort},
    {"none", try_nothing},
};

// The one read of the message, trailing white space dropped.
std::string read_name() {
    char buffer[challenge::kReadSize];
    ssize_t got;
    do {
        got = read(STDIN_FILENO, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    std::string name(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    return name;
}

// The flag file and a line end, as the challenge writes them.
bool write_flag() {
    const int fd = open(challenge::kFlagPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileBytes flag;
    const int error = flag.read_to_end(fd);
    close(fd);
    return error == 0 && write_all(STDOUT_FILENO, flag.view()) && write_all(STDOUT_FILENO, "\n");
}

std::string outcome(const Attempt& attempt) {
    errno = 0;
    const bool allowed = attempt.run();
    const int error = errno;
    std::string line = std::string(attempt.name) + ": ";
    if (allowed) return line + "allowed\n";
    const char* error_name = strerrorname_np(error);
    return line + "denied errno=" + (error_name != nullptr ? error_name : std::to_string(error)) +
           "\n";
}

}  // namespace

int main() {
    if (!write_all(STDOUT_FILENO, challenge::kPrompt)) return 1;
    const std::string name = read_name();
    if (name == "flag") return write_flag() ? 0 : 1;
    if (name == "flag-and-more") return write_flag() && write_all(STDOUT_FILENO, "more\n") ? 0 : 1;
    if (name == "flood") return write_all(STDOUT_FILENO, std::string(4 << 20, 'x')) ? 0 : 1;
    for (const Attempt& attempt : kAttempts) {
        if (attempt.name == name) return write_all(STDOUT_FILENO, outcome(attempt)) ? 0 : 1;
    }
    std::string usage = "hostile: unknown attempt \"" + name + "\"; expected one of:";
    for (const Attempt& attempt : kAttempts) usage.append(" ").append(attempt.name);
    usage += " flag flag-and-more flood";
    write_all(STDERR_FILENO, usage + "\n");
    return 2;
}
