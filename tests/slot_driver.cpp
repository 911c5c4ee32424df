#include "slot_driver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "file_bytes.h"
#include "server/slot/policy.h"
#include "server/spawner/bubblewrap.h"

namespace slot_driver {
namespace {

// The tests' own, never the service's default (fano-challenge): a service
// running beside them must not share its processes or its limits.
constexpr const char* kAccount = "fano-slot-test";
constexpr auto kPatience = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether `fd` became readable before `deadline`.
bool readable(int fd, Clock::time_point deadline) {
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A pipe's read end holding `bytes` and then its end.
int pipe_holding(const std::vector<unsigned char>& bytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const bool written =
        write_all(ends[1], {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    close(ends[1]);
    if (!written) close_fd(ends[0]);
    return ends[0];
}

// In the forked child: the slot's descriptors in place, the account, then
// bubblewrap. Only system calls.
[[noreturn]] void become_bubblewrap(char* const* argv, const Account& account, const int fds[3]) {
    int high[3];
    bool ready = true;
    for (int i = 0; i < 3; ++i) {
        high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
        ready = ready && high[i] >= 0;
    }
    const int targets[3] = {slot::kControlFd, slot::kFilterFd, spawner::kSlotFilterFd};
    for (int i = 0; ready && i < 3; ++i) ready = dup2(high[i], targets[i]) == targets[i];
    const int nothing = open("/dev/null", O_RDONLY);
    ready = ready && nothing >= 0 && dup2(nothing, STDIN_FILENO) == STDIN_FILENO &&
            syscall(SYS_close_range, 6U, ~0U, 0U) == 0 && setgroups(0, nullptr) == 0 &&
            setgid(account.gid) == 0 && setuid(account.uid) == 0;
    char* const environment[] = {nullptr};
    if (ready) execve(argv[0], argv, environment);
    _exit(127);
}

// /proc/PID/task/PID/children: the first child of a process, or -1.
pid_t first_child(pid_t parent) {
    const std::string task = std::to_string(parent);
    std::ifstream children("/proc/" + task + "/task/" + task + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// Reads both streams to their end, before `deadline`.
bool read_both(int output, int errors, Judged& judged, Clock::time_point deadline) {
    pollfd watched[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    std::string* into[2] = {&judged.output, &judged.errors};
    while (watched[0].fd >= 0 || watched[1].fd >= 0) {
        const int ready = poll(watched, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (watched[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
            if (got > 0) into[i]->append(buffer, static_cast<std::size_t>(got));
            if (got == 0 || (got < 0 && errno != EINTR)) watched[i].fd = -1;
        }
    }
    return true;
}

}  // namespace

std::optional<Account> sandbox_account(std::string& error) {
    if (getpwnam(kAccount) == nullptr) {
        const char* argv[] = {"useradd",      "--system", "--no-create-home",
                              "--user-group", kAccount,   nullptr};
        pid_t child;
        int status = 0;
        if (posix_spawnp(&child, "useradd", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                0 ||
            waitpid(child, &status, 0) != child || status != 0) {
            error = std::string("cannot make the account ") + kAccount;
            return std::nullopt;
        }
    }
    const passwd* entry = getpwnam(kAccount);
    if (entry == nullptr) {
        error = std::string("no account ") + kAccount;
        return std::nullopt;
    }
    return Account{entry->pw_uid, entry->pw_gid};
}

std::optional<Programs> production_programs(std::string& error) {
    auto slot = slot::slot_program(error);
    if (!slot) return std::nullopt;
    auto challenge = slot::challenge_program(error);
    if (!challenge) return std::nullopt;
    return Programs{std::move(*slot), std::move(*challenge)};
}

Slot::Slot(const std::vector<std::string>& argv, const Account& account, const Programs& programs) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    control_ = ends[0];
    int fds[3] = {ends[1], pipe_holding(programs.challenge), pipe_holding(programs.slot)};
    std::vector<char*> pointers;
    for (const std::string& part : argv) pointers.push_back(const_cast<char*>(part.c_str()));
    pointers.push_back(nullptr);
    if (fds[1] >= 0 && fds[2] >= 0) {
        bubblewrap_ = fork();
        if (bubblewrap_ == 0) become_bubblewrap(pointers.data(), account, fds);
    }
    for (int& fd : fds) close_fd(fd);
}

Slot::~Slot() {
    close_fd(control_);
    if (bubblewrap_ > 0 && !wait_end()) {
        kill(bubblewrap_, SIGKILL);
        waitpid(bubblewrap_, nullptr, 0);
    }
}

pid_t Slot::challenge_process() const {
    const pid_t init = first_child(bubblewrap_);
    return init > 0 ? first_child(init) : -1;
}

Judged Slot::judge(std::uint64_t id, std::string_view message, bool outlive) {
    Judged judged;
    int input[2], output[2], errors[2];
    if (pipe2(input, O_CLOEXEC) != 0) return judged;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return judged;
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
        return judged;
    }
    write_all(input[1], message);
    if (!outlive) close_fd(input[1]);
    const slot::Start start{id};
    const int theirs[3] = {input[0], output[1], errors[1]};
    const bool sent = send_fds(&start, sizeof start, theirs, 3);
    for (int fd : theirs) close(fd);
    const Clock::time_point deadline = Clock::now() + kPatience;
    if (sent && outlive) {
        // The prompt comes before the read that never ends.
        if (readable(output[0], deadline)) {
            char buffer[4096];
            const ssize_t got = read(output[0], buffer, sizeof buffer);
            if (got > 0) judged.output.append(buffer, static_cast<std::size_t>(got));
            const pid_t challenge = challenge_process();
            if (challenge > 0) kill(challenge, SIGKILL);
        }
    }
    if (sent && read_both(output[0], errors[0], judged, deadline) && readable(control_, deadline)) {
        const ssize_t got = recv(control_, &judged.end, sizeof judged.end, MSG_TRUNC);
        judged.ended = got == static_cast<ssize_t>(sizeof judged.end) && judged.end.id == id;
    }
    for (int fd : {input[1], output[0], errors[0]}) {
        if (fd >= 0) close(fd);
    }
    return judged;
}

bool Slot::send_fds(const void* data, std::size_t size, const int* fds, int count) {
    iovec payload{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(count) * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(static_cast<std::size_t>(count) * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, static_cast<std::size_t>(count) * sizeof(int));
    }
    return sendmsg(control_, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool Slot::send_raw(std::size_t size, int count) {
    const std::vector<char> record(size, 0);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(open("/dev/null", O_RDWR | O_CLOEXEC));
    const bool sent = send_fds(record.data(), size, fds.data(), count);
    for (const int fd : fds) close(fd);
    return sent;
}

void Slot::close_control() { close_fd(control_); }

std::optional<int> Slot::wait_end() {
    if (waited_) return status_;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        const pid_t ended = waitpid(bubblewrap_, &status_, WNOHANG);
        if (ended == bubblewrap_) {
            waited_ = true;
            return status_;
        }
        if (ended < 0) return std::nullopt;
        usleep(1000);
    }
    return std::nullopt;
}

std::string run_bare(const std::string& binary, const std::string& dir, std::string_view message) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return {};
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return {};
    }
    write_all(input[1], message);
    close(input[1]);
    const pid_t child = fork();
    if (child == 0) {
        char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        char* const environment[] = {nullptr};
        if (dup2(input[0], STDIN_FILENO) == 0 && dup2(output[1], STDOUT_FILENO) == 1 &&
            chdir(dir.c_str()) == 0) {
            execve(argv[0], argv, environment);
        }
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    close(output[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return text;
}

}  // namespace slot_driver
