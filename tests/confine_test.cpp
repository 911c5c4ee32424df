// The listener's confinement (server/listener/confine.h), as root: each case
// forks a child that confines itself to a test account and tells the test
// what it saw through a pipe, or dies trying a forbidden call. The account,
// fano-confine-test, is made when missing and left in place, as the other
// suites' accounts are made.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/account_switch.h"
#include "server/listener/confine.h"

namespace {

constexpr const char* kAccount = "fano-confine-test";
// What a confined child writes before it runs its case, so that a death
// afterwards is the case's and not confine()'s.
constexpr const char* kConfined = "confined\n";
constexpr const char* kOk = "ok";
constexpr int kChildSeconds = 30;
constexpr unsigned long kX32SyscallBit = 0x40000000;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs a program to its end; its exit status, or -1.
int run_program(const std::vector<const char*>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::optional<listener::Confinement> find_account() {
    const passwd* entry = getpwnam(kAccount);
    if (entry == nullptr) return std::nullopt;
    return listener::Confinement{entry->pw_uid, entry->pw_gid};
}

// The test account, made when missing. Another test process may be making
// it at the same moment (useradd then fails on its lock), so a few tries.
std::optional<listener::Confinement> test_account() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto account = find_account()) return account;
        run_program({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", "--user-group", kAccount});
        if (auto account = find_account()) return account;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// How a child ended and everything it wrote.
struct ChildEnd {
    std::string report;
    int status = 0;
    bool timed_out = false;

    bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Reads `fd` to its end, for at most kChildSeconds; false on timeout.
bool read_report(int fd, std::string& report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got > 0) report.append(buffer, static_cast<std::size_t>(got));
        if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

// Forks a child that runs `body` with the report's descriptor, and exits 0
// (by _exit: nothing of the test's own exit runs in it).
ChildEnd run_child(const std::function<void(int)>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {errno_text("pipe"), 0, false};
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        body(ends[1]);
        _exit(0);
    }
    close(ends[1]);
    ChildEnd end;
    if (child < 0) {
        end.report = errno_text("fork");
        close(ends[0]);
        return end;
    }
    if (!read_report(ends[0], end.report)) {
        end.timed_out = true;
        kill(child, SIGKILL);
    }
    close(ends[0]);
    waitpid(child, &end.status, 0);
    return end;
}

// A child that confines itself to `account`, says so, then writes what
// `body` returns.
ChildEnd run_confined(const listener::Confinement& account,
                      const std::function<std::string()>& body) {
    return run_child([&](int report) {
        std::string error;
        if (!listener::confine(account, error)) {
            write_all(report, "confine failed: " + error);
            return;
        }
        write_all(report, kConfined);
        write_all(report, body());
    });
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The "Name:\tvalue" lines of a /proc status file, by name, values with
// their white space squeezed to single spaces.
std::map<std::string, std::string> status_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        std::string word, value;
        while (words >> word) value += (value.empty() ? "" : " ") + word;
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

class Confine : public testing::Test {
public:
    // The report a confined child wrote after kConfined.
    static std::string after_confined(const ChildEnd& end) {
        const std::string prefix = kConfined;
        if (end.report.compare(0, prefix.size(), prefix) != 0) return end.report;
        return end.report.substr(prefix.size());
    }

protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "confine() changes the uid: run as root";
        const auto found = test_account();
        ASSERT_TRUE(found) << "cannot make the account " << kAccount;
        account_ = *found;
    }

    listener::Confinement account_{};
};

// ---- What /proc/self/status shows once confined.

struct StatusCase {
    const char* field;
    // The expected value; "%u" and "%g" stand for the account's uid and gid.
    const char* expected;
};

std::string expand(std::string pattern, const listener::Confinement& account) {
    for (const auto& [mark, value] : {std::pair{std::string("%u"), std::to_string(account.uid)},
                                      std::pair{std::string("%g"), std::to_string(account.gid)}}) {
        for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark))
            pattern.replace(at, mark.size(), value);
    }
    return pattern;
}

// Each row's field of a status file holds the row's value.
void expect_status(const ChildEnd& end, std::span<const StatusCase> rows,
                   const listener::Confinement& account) {
    ASSERT_TRUE(end.exited_cleanly()) << end.report;
    const std::string status = Confine::after_confined(end);
    const auto fields = status_fields(status);
    for (const StatusCase& row : rows) {
        SCOPED_TRACE(row.field);
        ASSERT_TRUE(fields.contains(row.field)) << status;
        EXPECT_EQ(fields.at(row.field), expand(row.expected, account));
    }
}

constexpr StatusCase kStatus[] = {
    {"Uid", "%u %u %u %u"},
    {"Gid", "%g %g %g %g"},
    {"Groups", ""},
    {"CapInh", "0000000000000000"},
    {"CapPrm", "0000000000000000"},
    {"CapEff", "0000000000000000"},
    {"CapBnd", "0000000000000000"},
    {"CapAmb", "0000000000000000"},
    {"NoNewPrivs", "1"},
    {"Seccomp", "2"},
};

// Puts CAP_NET_BIND_SERVICE in the inheritable and ambient sets, as a
// parent might hand it down; the kernel keeps the inheritable set across a
// change of uid.
bool hand_down_a_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].inheritable |= CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    return syscall(SYS_capset, &header, data) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
}

TEST_F(Confine, StatusShowsAccountNoCapabilitiesNoNewPrivsAndFilter) {
    const ChildEnd end = run_child([&](int report) {
        if (!hand_down_a_capability()) {
            write_all(report, errno_text("cannot hand down a capability"));
            return;
        }
        std::string error;
        if (!listener::confine(account_, error)) {
            write_all(report, "confine failed: " + error);
            return;
        }
        write_all(report, kConfined);
        write_all(report, read_text("/proc/self/status"));
    });
    expect_status(end, kStatus, account_);
}

// Not dumpable: no core file of the listener's memory, and its /proc
// files belong to root.
TEST_F(Confine, IsNotDumpable) {
    const ChildEnd end =
        run_confined(account_, [] { return "dumpable " + std::to_string(prctl(PR_GET_DUMPABLE)); });
    EXPECT_TRUE(end.exited_cleanly());
    EXPECT_EQ(end.report, std::string(kConfined) + "dumpable 0");
}

// ---- What the listener needs still works.

struct Allowed {
    const char* name;
    std::string (*run)();
};

std::string thread_starts_and_joins() {
    int seen = 0;
    std::thread worker([&seen] { seen = 1; });
    worker.join();
    return seen == 1 ? kOk : "the thread did not run";
}

// Closes a descriptor when it goes.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

std::string epoll_sees_eventfd() {
    const Fd poller(epoll_create1(EPOLL_CLOEXEC));
    const Fd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (poller.fd < 0 || event.fd < 0) return errno_text("epoll_create1 or eventfd");
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = event.fd;
    if (epoll_ctl(poller.fd, EPOLL_CTL_ADD, event.fd, &interest) != 0) {
        return errno_text("epoll_ctl");
    }
    const std::uint64_t one = 1;
    if (write(event.fd, &one, sizeof one) != sizeof one) return errno_text("write eventfd");
    epoll_event ready{};
    if (epoll_wait(poller.fd, &ready, 1, kChildSeconds * 1000) != 1) return errno_text("epoll");
    return ready.data.fd == event.fd ? kOk : "epoll woke for another descriptor";
}

std::string timerfd_fires() {
    const Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (timer.fd < 0) return errno_text("timerfd_create");
    itimerspec when{};
    when.it_value.tv_nsec = 1'000'000;
    if (timerfd_settime(timer.fd, 0, &when, nullptr) != 0) return errno_text("timerfd_settime");
    std::uint64_t expirations = 0;
    if (read(timer.fd, &expirations, sizeof expirations) != sizeof expirations) {
        return errno_text("read timerfd");
    }
    return expirations >= 1 ? kOk : "the timer did not expire";
}

std::string loopback_accepts_and_carries_bytes() {
    const Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.fd < 0 || client.fd < 0) return errno_text("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server.fd, 1) != 0 ||
        getsockname(server.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno_text("bind or listen");
    }
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errno_text("connect");
    }
    const Fd accepted(accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.fd < 0) return errno_text("accept4");
    char byte = 'x';
    if (send(client.fd, &byte, 1, 0) != 1 || recv(accepted.fd, &byte, 1, 0) != 1) {
        return errno_text("send or recv");
    }
    return byte == 'x' ? kOk : "a different byte arrived";
}

std::string scm_rights_passes_a_descriptor() {
    int pair[2], pipe_ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
        pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return errno_text("socketpair or pipe");
    }
    const Fd sender(pair[0]), receiver(pair[1]), pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
    char byte = 'r';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pipe_out.fd, sizeof(int));
    if (sendmsg(sender.fd, &message, 0) != 1) return errno_text("sendmsg");

    alignas(cmsghdr) char received_control[CMSG_SPACE(sizeof(int))]{};
    message.msg_control = received_control;
    message.msg_controllen = sizeof received_control;
    if (recvmsg(receiver.fd, &message, MSG_CMSG_CLOEXEC) != 1) return errno_text("recvmsg");
    header = CMSG_FIRSTHDR(&message);
    if ((message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr ||
        header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) {
        return "no descriptor came with the message";
    }
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    const Fd received(passed);
    if (write(received.fd, "p", 1) != 1 || read(pipe_in.fd, &byte, 1) != 1) {
        return errno_text("the passed descriptor");
    }
    return byte == 'p' ? kOk : "a different byte came through the passed descriptor";
}

// The listener's own machinery: an Asio loop accepting on loopback with a
// timer running.
std::string asio_accepts_and_times() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(context), accepted(context);
    asio::steady_timer timer(context, std::chrono::milliseconds(1));
    bool was_accepted = false, connected = false, timed = false;
    acceptor.async_accept(accepted, [&](asio::error_code error) { was_accepted = !error; });
    client.async_connect(acceptor.local_endpoint(),
                         [&](asio::error_code error) { connected = !error; });
    timer.async_wait([&](asio::error_code error) { timed = !error; });
    context.run_for(std::chrono::seconds(kChildSeconds));
    return was_accepted && connected && timed ? kOk : "the Asio loop did not finish its work";
}

std::string clone3_fails_with_enosys() {
    const long result = syscall(SYS_clone3, nullptr, 0);
    if (result == -1 && errno == ENOSYS) return kOk;
    return "clone3 returned " + std::to_string(result) + " (" + std::strerror(errno) + ")";
}

constexpr Allowed kAllowed[] = {
    {"ThreadStartsAndJoins", thread_starts_and_joins},
    {"EpollSeesEventfd", epoll_sees_eventfd},
    {"TimerfdFires", timerfd_fires},
    {"LoopbackAcceptsAndCarriesBytes", loopback_accepts_and_carries_bytes},
    {"ScmRightsPassesADescriptor", scm_rights_passes_a_descriptor},
    {"AsioAcceptsAndTimes", asio_accepts_and_times},
    {"Clone3FailsWithEnosys", clone3_fails_with_enosys},
};

class StillWorks : public Confine, public testing::WithParamInterface<Allowed> {};

TEST_P(StillWorks, AfterConfine) {
    const ChildEnd end = run_confined(account_, GetParam().run);
    EXPECT_FALSE(end.timed_out);
    EXPECT_TRUE(end.exited_cleanly()) << end.report;
    EXPECT_EQ(end.report, std::string(kConfined) + kOk);
}

INSTANTIATE_TEST_SUITE_P(Listener, StillWorks, testing::ValuesIn(kAllowed),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- What ends the listener.

struct Forbidden {
    const char* name;
    // Makes the call; returns what happened when it came back.
    std::string (*attempt)();
};

// For calls that would make a process: the new one leaves at once.
std::string survived(long result) {
    if (result == 0) _exit(0);
    return "survived, returning " + std::to_string(result) + " (" + std::strerror(errno) + ")";
}

std::string survived_exec() {
    listener::try_exec_for_test();
    return survived(-1);
}

std::string survived_execveat() {
    char program[] = "/bin/true";
    char* const argv[] = {program, nullptr};
    char* const envp[] = {nullptr};
    return survived(syscall(SYS_execveat, AT_FDCWD, program, argv, envp, 0));
}

std::string survived_fork_call() { return survived(syscall(SYS_fork)); }

std::string survived_vfork() {
    const pid_t child = vfork();
    if (child == 0) _exit(0);
    return survived(child);
}

// glibc's fork() is clone(SIGCHLD | CLONE_CHILD_SETTID | ...), no CLONE_THREAD.
std::string survived_glibc_fork() { return survived(fork()); }

std::string survived_clone_without_thread() {
    return survived(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
}

std::string survived_ptrace() { return survived(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }

std::string survived_process_vm_readv() {
    return survived(syscall(SYS_process_vm_readv, getppid(), nullptr, 0, nullptr, 0, 0));
}

std::string survived_unshare_user() { return survived(unshare(CLONE_NEWUSER)); }

std::string survived_setns() { return survived(setns(-1, 0)); }

std::string survived_mount() {
    return survived(mount("none", "/nonexistent", "tmpfs", 0, nullptr));
}

std::string survived_bpf() { return survived(syscall(SYS_bpf, 0, nullptr, 0)); }

std::string survived_keyctl() {
    return survived(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
}

std::string survived_personality() { return survived(personality(0xffffffff)); }

std::string survived_userfaultfd() { return survived(syscall(SYS_userfaultfd, O_CLOEXEC)); }

std::string survived_io_uring_setup() { return survived(syscall(SYS_io_uring_setup, 1, nullptr)); }

// getpid under the x32 ABI's number: the denylist must not be stepped
// around with another ABI's numbers.
std::string survived_x32_call() { return survived(syscall(kX32SyscallBit | SYS_getpid)); }

constexpr Forbidden kForbidden[] = {
    {"Execve", survived_exec},
    {"Execveat", survived_execveat},
    {"ForkCall", survived_fork_call},
    {"Vfork", survived_vfork},
    {"GlibcFork", survived_glibc_fork},
    {"CloneWithoutThread", survived_clone_without_thread},
    {"Ptrace", survived_ptrace},
    {"ProcessVmReadv", survived_process_vm_readv},
    {"UnshareUserNamespace", survived_unshare_user},
    {"Setns", survived_setns},
    {"Mount", survived_mount},
    {"Bpf", survived_bpf},
    {"Keyctl", survived_keyctl},
    {"Personality", survived_personality},
    {"Userfaultfd", survived_userfaultfd},
    {"IoUringSetup", survived_io_uring_setup},
    {"X32Call", survived_x32_call},
};

class KilledBySigsys : public Confine, public testing::WithParamInterface<Forbidden> {};

TEST_P(KilledBySigsys, AfterConfine) {
    const ChildEnd end = run_confined(account_, GetParam().attempt);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.report, kConfined);
    EXPECT_TRUE(end.killed_by(SIGSYS)) << "status " << end.status << ": " << end.report;
}

INSTANTIATE_TEST_SUITE_P(Listener, KilledBySigsys, testing::ValuesIn(kForbidden),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Threads that were running before confine(), as the log writer is.

// A child that starts a thread, confines itself, says so, and lets the
// thread run `later`, writing what it returns.
ChildEnd run_with_earlier_thread(const listener::Confinement& account,
                                 const std::function<std::string()>& later) {
    return run_child([&](int report) {
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            write_all(report, errno_text("pipe"));
            return;
        }
        std::thread earlier([&] {
            char byte;
            if (read(go[0], &byte, 1) == 1) write_all(report, later());
        });
        std::string error;
        if (listener::confine(account, error)) {
            write_all(report, kConfined);
        } else {
            write_all(report, "confine failed: " + error);
        }
        write_all(go[1], "g");
        earlier.join();
    });
}

TEST_F(Confine, EarlierThreadIsKilledForForking) {
    const ChildEnd end = run_with_earlier_thread(account_, survived_fork_call);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.report, kConfined);
    EXPECT_TRUE(end.killed_by(SIGSYS)) << "status " << end.status << ": " << end.report;
}

// What the kernel changes for every thread; the bounding and inheritable
// sets are per thread and stay (confine.h).
constexpr StatusCase kEarlierThreadStatus[] = {
    {"Uid", "%u %u %u %u"},
    {"Gid", "%g %g %g %g"},
    {"Groups", ""},
    {"CapPrm", "0000000000000000"},
    {"CapEff", "0000000000000000"},
    {"CapAmb", "0000000000000000"},
    {"NoNewPrivs", "1"},
    {"Seccomp", "2"},
};

TEST_F(Confine, EarlierThreadHasAccountNoCapabilitiesAndFilter) {
    const ChildEnd end =
        run_with_earlier_thread(account_, [] { return read_text("/proc/thread-self/status"); });
    expect_status(end, kEarlierThreadStatus, account_);
}

// ---- What confine() refuses, and a service started without root.

// Becomes the account as root would hand it over: groups, gid, uid.
bool become(const listener::Confinement& account) {
    return server::switch_account(account.uid, account.gid) == server::Switch::done;
}

// The one account switch, from root holding supplementary groups: every id
// the account's, and no group left.
constexpr StatusCase kSwitchedStatus[] = {
    {"Uid", "%u %u %u %u"},
    {"Gid", "%g %g %g %g"},
    {"Groups", ""},
};

TEST_F(Confine, TheAccountSwitchLeavesEveryIdTheAccountsAndNoGroup) {
    const listener::Confinement account = account_;
    const ChildEnd end = run_child([account](int report) {
        const gid_t extra[] = {0, account.gid + 1};
        if (setgroups(2, extra) != 0) {
            write_all(report, errno_text("cannot add supplementary groups"));
            return;
        }
        const server::Switch switched = server::switch_account(account.uid, account.gid);
        if (switched != server::Switch::done) {
            write_all(report, errno_text(server::describe(switched)));
            return;
        }
        write_all(report, kConfined);
        write_all(report, read_text("/proc/self/status"));
    });
    expect_status(end, kSwitchedStatus, account);
}

// A child that, as `as` when given, tries to confine itself to `target` and
// reports confine()'s error, or kConfined and what `body` returns.
ChildEnd try_confine(std::optional<listener::Confinement> as, listener::Confinement target,
                     const std::function<std::string()>& body) {
    return run_child([&](int report) {
        if (as && !become(*as)) {
            write_all(report, errno_text("cannot become the account"));
            return;
        }
        std::string error;
        if (!listener::confine(target, error)) {
            write_all(report, "error: " + error);
            return;
        }
        write_all(report, kConfined);
        write_all(report, body());
    });
}

TEST_F(Confine, RefusesUidZero) {
    const ChildEnd end = try_confine(std::nullopt, {0, account_.gid}, [] { return ""; });
    EXPECT_TRUE(end.exited_cleanly());
    EXPECT_EQ(end.report, "error: cannot confine the listener to uid 0 or gid 0");
}

TEST_F(Confine, RefusesGidZero) {
    const ChildEnd end = try_confine(std::nullopt, {account_.uid, 0}, [] { return ""; });
    EXPECT_TRUE(end.exited_cleanly());
    EXPECT_EQ(end.report, "error: cannot confine the listener to uid 0 or gid 0");
}

TEST_F(Confine, WithoutRootAnotherAccountIsRefused) {
    const listener::Confinement other{account_.uid + 1, account_.gid};
    const ChildEnd end = try_confine(account_, other, [] { return ""; });
    EXPECT_TRUE(end.exited_cleanly());
    EXPECT_NE(end.report.find("error: cannot become uid " + std::to_string(other.uid)),
              std::string::npos)
        << end.report;
}

// Started without root as its own account, the listener keeps its uid and
// still gets no_new_privs, no capabilities and the filter.
constexpr StatusCase kWithoutRootStatus[] = {
    {"Uid", "%u %u %u %u"},
    {"Gid", "%g %g %g %g"},
    {"CapInh", "0000000000000000"},
    {"CapPrm", "0000000000000000"},
    {"CapEff", "0000000000000000"},
    {"CapAmb", "0000000000000000"},
    {"NoNewPrivs", "1"},
    {"Seccomp", "2"},
};

TEST_F(Confine, WithoutRootTheAccountItselfIsConfined) {
    const ChildEnd end =
        try_confine(account_, account_, [] { return read_text("/proc/self/status"); });
    expect_status(end, kWithoutRootStatus, account_);
}

}  // namespace
