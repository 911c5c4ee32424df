// fano-slot-init: PID 1 of a slot (server/slot/protocol.h says what it
// does and what it says). It faces only the spawner's socket, and a
// challenge process that may do anything its filter lets it: so it installs
// no signal handler (the kernel then drops every signal sent to it from
// inside the namespace), trusts nothing it receives beyond the record's
// shape, and ends the slot on anything unexpected.
//
// Exit statuses: 0 when the spawner closed the socket, 1 on a malformed
// record or a failed reply, 2 on a bad command line or filter.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/slot/protocol.h"

namespace {

struct Limits {
    rlim_t cpu_seconds;
    rlim_t memory_bytes;
    rlim_t open_files;
};

[[noreturn]] void fail(const char* why, int status) {
    std::fprintf(stderr, "fano-slot-init: %s\n", why);
    std::exit(status);
}

// A decimal number of at least 1, or the end of the slot.
rlim_t parse_limit(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || text[0] == '-') {
        fail("usage: fano-slot-init CPU_SECONDS MEMORY_BYTES OPEN_FILES", 2);
    }
    return static_cast<rlim_t>(value);
}

// The challenge's seccomp program, read to its end once.
std::vector<sock_filter> read_filter() {
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t got = read(slot::kFilterFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read the challenge's filter", 2);
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    close(slot::kFilterFd);
    const std::size_t count = bytes.size() / sizeof(sock_filter);
    if (count == 0 || count > BPF_MAXINSNS || bytes.size() % sizeof(sock_filter) != 0) {
        fail("the challenge's filter is not a BPF program", 2);
    }
    std::vector<sock_filter> program(count);
    std::memcpy(program.data(), bytes.data(), bytes.size());
    return program;
}

// Every signal unblocked and at its default action, so that the challenge
// starts with them so (it inherits both): whatever bubblewrap or the
// spawner left ignored, SIGCHLD above all, which would make wait4 fail.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    }
}

enum class Received { start, closed, malformed };

// One Start record and its three descriptors; for anything else, whatever
// descriptors came are closed.
Received receive_start(slot::Start& start, int fds[3]) {
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    iovec data{&start, sizeof start};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(slot::kControlFd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int received = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (received < 3)
                fds[received] = fd;
            else
                close(fd);
            ++received;
        }
    }
    if (got == static_cast<ssize_t>(sizeof start) &&
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && received == 3) {
        return Received::start;
    }
    for (int i = 0; i < received && i < 3; ++i) close(fds[i]);
    return got == 0 && received == 0 ? Received::closed : Received::malformed;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit both{soft, hard};
    return setrlimit(resource, &both) == 0;
}

// The three descriptors on 0, 1 and 2, and nothing else open. They are
// first copied above 2, so that none is overwritten before it is moved
// (received ones land on 0 to 2 when those are closed), and dup2 onto
// another number leaves the copy open across exec.
bool take_descriptors(const int fds[3]) {
    int high[3];
    for (int i = 0; i < 3; ++i) {
        high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (high[i] < 0) return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(high[i], i) != i) return false;
    }
    return syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
}

// In the vforked child, on the init's memory until it execs: only system
// calls on its own stack, then the challenge, or status 126.
[[noreturn]] void become_challenge(const int fds[3], const Limits& limits,
                                   std::vector<sock_filter>& filter) {
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    char* const argv[] = {const_cast<char*>(slot::kChallengePath), nullptr};
    char* const environment[] = {nullptr};
    const bool ready =
        take_descriptors(fds) &&
        limit(RLIMIT_CPU, limits.cpu_seconds, slot::kCpuHardFactor * limits.cpu_seconds) &&
        limit(RLIMIT_AS, limits.memory_bytes, limits.memory_bytes) &&
        limit(RLIMIT_NOFILE, limits.open_files, limits.open_files) && limit(RLIMIT_CORE, 0, 0) &&
        chdir(slot::kWorkDir) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    if (ready) execve(slot::kChallengePath, argv, environment);
    _exit(126);
}

// Runs one challenge process and waits for its end.
slot::End run(std::uint64_t id, const int fds[3], const Limits& limits,
              std::vector<sock_filter>& filter) {
    slot::End end{id, W_EXITCODE(126, 0), 0, 0};
    // vfork rather than fork: a fork's copy of the page tables cost as much
    // as the rest of the init's work for each message.
    const pid_t child = vfork();
    if (child == 0) become_challenge(fds, limits, filter);
    for (int i = 0; i < 3; ++i) close(fds[i]);
    if (child < 0) return end;
    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return end;
    end.wait_status = status;
    end.cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                 usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return end;
}

bool send_end(const slot::End& end) {
    iovec data{const_cast<slot::End*>(&end), sizeof end};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    ssize_t sent;
    do {
        sent = sendmsg(slot::kControlFd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof end);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: fano-slot-init CPU_SECONDS MEMORY_BYTES OPEN_FILES", 2);
    const Limits limits{parse_limit(argv[1]), parse_limit(argv[2]), parse_limit(argv[3])};
    std::vector<sock_filter> filter = read_filter();
    reset_signals();
    for (;;) {
        slot::Start start{};
        int fds[3] = {-1, -1, -1};
        const Received received = receive_start(start, fds);
        // The socket's end is the spawner retiring the slot.
        if (received == Received::closed) return 0;
        if (received == Received::malformed) return 1;
        if (!send_end(run(start.id, fds, limits, filter))) return 1;
    }
}
