// A real slot: bubblewrap with our init as the sandbox's PID 1, a control
// socket to the init, and the pipes of the challenge it runs now.
#include "server/spawner/slot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>

#include <asio/posix/stream_descriptor.hpp>

#include "file_bytes.h"
#include "server/channel.h"
#include "server/digest.h"
#include "server/slot/protocol.h"
#include "server/spawner/bubblewrap.h"
#include "server/timer.h"

namespace spawner {
namespace {

// Slots yield to the listener where they share its CPU share (a
// container's cgroup): a crowd of them judging must not delay every prompt.
constexpr int kSlotNice = 10;
// What is kept of a slot's standard error: bubblewrap's complaint.
constexpr std::size_t kMostErrors = 300;

void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// A program in a pipe, read end returned: bubblewrap and the init read it
// once, to its end. A BPF program is far below a pipe's capacity.
int program_pipe(const std::vector<unsigned char>& program) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const bool written =
        write_all(ends[1], {reinterpret_cast<const char*>(program.data()), program.size()});
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

// In the child, between fork and exec: the descriptors bubblewrap and the
// init expect, and nothing else; limits; a session of its own; death with
// the spawner. Only async-signal-safe calls; a failure ends the child with
// status 126.
[[noreturn]] void become_slot(const SlotPlan& plan, pid_t spawner, int control, int init_filter,
                              int slot_filter, int errors, char* const* argv) {
    const auto limit = [](int resource, rlim_t value) {
        const rlimit both{value, value};
        return setrlimit(resource, &both) == 0;
    };
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool ready = null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(null, STDOUT_FILENO) >= 0 &&
                 dup2(errors, STDERR_FILENO) >= 0 && dup2(control, slot::kControlFd) >= 0 &&
                 dup2(init_filter, slot::kFilterFd) >= 0 && dup2(slot_filter, kSlotFilterFd) >= 0;
    for (int fd = 0; ready && fd <= kSlotFilterFd; ++fd) ready = fcntl(fd, F_SETFD, 0) == 0;
    ready = ready && syscall(SYS_close_range, kSlotFilterFd + 1U, ~0U, 0U) == 0 && setsid() >= 0 &&
            setpriority(PRIO_PROCESS, 0, kSlotNice) == 0 && limit(RLIMIT_CORE, 0) &&
            limit(RLIMIT_NPROC, plan.processes) && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
            getppid() == spawner;
    if (ready) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            signal(signal_number, SIG_DFL);
        }
        char* const environment[] = {nullptr};
        execve(argv[0], argv, environment);
    }
    _exit(126);
}

// Why a prompt check failed, saying nothing of what the challenge wrote
// but its length and digest: a broken binary may write the flag first.
std::string not_the_prompt(const std::string& received, const std::string& expected) {
    if (received.empty()) return "no prompt";
    std::size_t same = 0;
    while (same < received.size() && same < expected.size() && received[same] == expected[same])
        ++same;
    return "wrote " + server::describe_bytes(received) + ", the prompt's first " +
           std::to_string(same) + " of them";
}

class BubblewrapSlot final : public Slot, public std::enable_shared_from_this<BubblewrapSlot> {
public:
    BubblewrapSlot(asio::io_context& io, const SlotPlan& plan, pid_t pid, int pidfd, int control,
                   int errors)
        : io_(io),
          plan_(plan),
          pid_(pid),
          pidfd_(io, pidfd),
          control_(io, control),
          errors_(io, errors),
          timer_(io) {}

    ~BubblewrapSlot() override {
        if (!reaped_) {
            end_group();
            waitpid(pid_, nullptr, 0);
        }
        drop_challenge();
    }

    void watch() {
        watch_exit();
        read_errors();
        read_control();
    }

    void prepare(std::uint64_t id, const std::string& prompt, Ready ready) override {
        assert(!ready_ && input_ < 0);
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        int errors[2] = {-1, -1};
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
            pipe2(errors, O_CLOEXEC) != 0) {
            close_all({input[0], input[1], output[0], output[1], errors[0], errors[1]});
            ready(false, std::string("no pipes: ") + std::strerror(errno));
            return;
        }
        const int theirs[] = {input[0], output[1], errors[1]};
        const bool sent = server::send_record(control_.native_handle(), slot::Start{id}, theirs) ==
                          server::Sent::sent;
        close_all({input[0], output[1], errors[1]});
        input_ = input[1];
        output_.emplace(io_, output[0]);
        challenge_errors_ = errors[0];
        id_ = id;
        if (!sent) {
            drop_challenge();
            kill();
            ready(false, "the slot's init is gone");
            return;
        }
        prompt_ = prompt;
        received_.clear();
        ready_ = std::move(ready);
        timer_.arm(plan_.prompt_timeout, [self = shared_from_this()] {
            self->not_ready("no prompt within --start-timeout (" +
                            std::to_string(self->plan_.prompt_timeout.count()) + " ms)");
        });
        read_prompt();
    }

    std::array<int, 3> lend() override {
        assert(input_ >= 0 && output_ && !ready_);
        const std::array<int, 3> lent{input_, output_->release(), challenge_errors_};
        input_ = -1;
        challenge_errors_ = -1;
        output_.reset();
        return lent;
    }

    void kill() override {
        if (!reaped_) end_group();
    }

    pid_t pid() const override { return pid_; }

    void retire() override {
        asio::error_code ignored;
        control_.close(ignored);
    }

private:
    // bubblewrap and the init, both in the slot's process group.
    void end_group() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    void drop_challenge() {
        close_all({input_, challenge_errors_});
        input_ = -1;
        challenge_errors_ = -1;
        output_.reset();
    }

    void read_prompt() {
        output_->async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
                if (!self->ready_) return;
                if (error) {
                    self->not_ready(not_the_prompt(self->received_, self->prompt_));
                    return;
                }
                self->received_.append(self->buffer_, got);
                const std::string& expected = self->prompt_;
                const std::string& received = self->received_;
                if (received.size() > expected.size() || !expected.starts_with(received)) {
                    self->not_ready(not_the_prompt(received, expected));
                    return;
                }
                if (received.size() < expected.size()) {
                    self->read_prompt();
                    return;
                }
                self->timer_.cancel();
                std::exchange(self->ready_, nullptr)(true, "");
            });
    }

    // A challenge that did not write the prompt is of no use, and neither
    // is its slot: what it did there is unknown.
    void not_ready(const std::string& reason) {
        if (!ready_) return;
        timer_.cancel();
        auto ready = std::exchange(ready_, nullptr);
        drop_challenge();
        kill();
        ready(false, reason);
    }

    void read_control() {
        control_.async_wait(asio::posix::stream_descriptor::wait_read,
                            [self = shared_from_this()](const asio::error_code& error) {
                                if (error) return;
                                self->take_report();
                            });
    }

    void take_report() {
        slot::End end{};
        const server::Received got = server::receive_record(control_.native_handle(), end);
        if (got == server::Received::nothing) {
            read_control();
            return;
        }
        if (got != server::Received::record || end.id != id_) {
            // The init left the protocol: the slot cannot be trusted.
            kill();
            return;
        }
        if (ready_) not_ready("the challenge ended before its prompt");
        if (ended_) ended_(end.id, end.wait_status, end.cpu_us);
        read_control();
    }

    void read_errors() {
        errors_.async_read_some(
            asio::buffer(error_buffer_),
            [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
                if (error) return;
                if (self->errors_text_.size() < kMostErrors)
                    self->errors_text_.append(self->error_buffer_, got);
                self->read_errors();
            });
    }

    void watch_exit() {
        pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const asio::error_code& error) {
                              if (error == asio::error::operation_aborted) return;
                              int status = 0;
                              if (waitpid(self->pid_, &status, WNOHANG) == 0) {
                                  self->watch_exit();
                                  return;
                              }
                              self->reaped_ = true;
                              self->end_group();
                              const std::string& errors = self->errors_text_;
                              self->not_ready(errors.empty() ? "the slot ended before the prompt"
                                                             : errors.substr(0, errors.find('\n')));
                              asio::error_code ignored;
                              self->control_.close(ignored);
                              self->pidfd_.close(ignored);
                              if (self->exited_)
                                  std::exchange(self->exited_, nullptr)(status, self->errors_text_);
                          });
    }

    asio::io_context& io_;
    const SlotPlan& plan_;
    pid_t pid_;
    bool reaped_ = false;
    asio::posix::stream_descriptor pidfd_;
    asio::posix::stream_descriptor control_;
    asio::posix::stream_descriptor errors_;
    server::Timer timer_;
    std::uint64_t id_ = 0;
    int input_ = -1;
    std::optional<asio::posix::stream_descriptor> output_;
    int challenge_errors_ = -1;
    std::string prompt_;
    std::string received_;
    Ready ready_;
    std::string errors_text_;
    char buffer_[256];
    char error_buffer_[512];
};

}  // namespace

std::shared_ptr<Slot> launch_slot(asio::io_context& io, const SlotPlan& plan, std::string& error) {
    assert(!plan.argv.empty());
    int control[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
        pipe2(errors, O_CLOEXEC) != 0) {
        error = std::string("no socket or pipe: ") + std::strerror(errno);
        close_all({control[0], control[1], errors[0], errors[1]});
        return nullptr;
    }
    const int init_filter = program_pipe(plan.challenge_filter);
    const int slot_filter = program_pipe(plan.slot_filter);
    if (init_filter < 0 || slot_filter < 0) {
        error = "cannot hand over the seccomp filters";
        close_all({control[0], control[1], errors[0], errors[1], init_filter, slot_filter});
        return nullptr;
    }
    std::vector<char*> argv;
    for (const std::string& part : plan.argv) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    const pid_t spawner = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become_slot(plan, spawner, control[1], init_filter, slot_filter, errors[1], argv.data());
    close_all({control[1], init_filter, slot_filter, errors[1]});
    const int pidfd = pid < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        error = std::string(pid < 0 ? "cannot fork: " : "no pidfd: ") + std::strerror(errno);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close_all({control[0], errors[0]});
        return nullptr;
    }
    auto slot = std::make_shared<BubblewrapSlot>(io, plan, pid, pidfd, control[0], errors[0]);
    slot->watch();
    return slot;
}

}  // namespace spawner
