// Starting a sandbox, checking its prompt, judging one message, and reading
// how it ended.
#include "server/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/read.hpp>

#include "file_bytes.h"
#include "server/digest.h"

namespace server {
namespace {

// The most a sandbox may write back: far more than any flag, and a bound on
// what a misbehaving binary can make the listener hold.
constexpr std::size_t kMostReply = 1 << 20;

// Sandboxes yield to the listener where they share its CPU share (a
// container's cgroup): a crowd of them judging must not delay every prompt.
constexpr int kSandboxNice = 10;

// dup2 onto the same number keeps the close-on-exec flag; these must not.
bool keep_open_on_exec(int last) {
    for (int fd = 0; fd <= last; ++fd) {
        if (fcntl(fd, F_SETFD, 0) != 0) return false;
    }
    return true;
}

// In the child, between fork and exec: the pipes in place, every other
// descriptor closed, limits, the service's user, and death with the
// listener. Only async-signal-safe calls; any failure ends the child with
// status 126, which the listener reports as a sandbox error.
[[noreturn]] void become_sandbox(const SandboxPlan& plan, pid_t listener, int input, int output,
                                 int errors, int seccomp, char* const* argv) {
    const auto limit = [](int resource, rlim_t soft, rlim_t hard) {
        const rlimit both{soft, hard};
        return setrlimit(resource, &both) == 0;
    };
    // The soft CPU limit sends SIGXCPU, which tells a CPU-limit end apart
    // from the listener's own SIGKILL at the wall limit; the hard one, well
    // past it, leaves the CPU time used telling its SIGKILL apart from one
    // sent from outside.
    const bool ready = dup2(input, STDIN_FILENO) >= 0 && dup2(output, STDOUT_FILENO) >= 0 &&
                       dup2(errors, STDERR_FILENO) >= 0 && dup2(seccomp, 3) >= 0 &&
                       keep_open_on_exec(3) && syscall(SYS_close_range, 4U, ~0U, 0U) == 0 &&
                       setsid() >= 0 && setpriority(PRIO_PROCESS, 0, kSandboxNice) == 0 &&
                       limit(RLIMIT_CPU, plan.cpu_seconds, kCpuHardFactor * plan.cpu_seconds) &&
                       limit(RLIMIT_AS, plan.memory_bytes, plan.memory_bytes) &&
                       limit(RLIMIT_NOFILE, plan.open_files, plan.open_files) &&
                       limit(RLIMIT_NPROC, plan.processes, plan.processes) &&
                       limit(RLIMIT_CORE, 0, 0) && setgroups(0, nullptr) == 0 &&
                       setgid(plan.gid) == 0 && setuid(plan.uid) == 0 &&
                       prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == listener;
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

// Ends bubblewrap and everything in its process group: the sandbox's init,
// which would otherwise only die through bubblewrap's parent-death signal,
// is in it (the challenge has a session of its own, and dies with its
// namespace's init).
void end_group(pid_t bubblewrap) {
    ::kill(-bubblewrap, SIGKILL);
    ::kill(bubblewrap, SIGKILL);
}

// The seccomp program in a pipe, read end returned: bubblewrap reads it to
// its end, so every sandbox needs a fresh one.
int seccomp_pipe(const std::vector<unsigned char>& program) {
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

std::chrono::microseconds cpu_time(const rusage& usage) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    return seconds(usage.ru_utime.tv_sec) + microseconds(usage.ru_utime.tv_usec) +
           seconds(usage.ru_stime.tv_sec) + microseconds(usage.ru_stime.tv_usec);
}

// Why the prompt check failed, saying nothing of what the sandbox wrote but
// its length and digest: a broken binary may write the flag first.
std::string not_the_prompt(const std::string& received, const std::string& expected) {
    if (received.empty()) return "no prompt";
    std::size_t same = 0;
    while (same < received.size() && same < expected.size() && received[same] == expected[same])
        ++same;
    return "wrote " + describe_bytes(received) + ", the prompt's first " + std::to_string(same) +
           " of them";
}

void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace

std::shared_ptr<Sandbox> Sandbox::start(asio::io_context& io, const SandboxPlan& plan,
                                        unsigned generation, std::string flag_reply,
                                        std::string& error) {
    assert(plan.uid != 0 && !plan.argv.empty());
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        pipe2(errors, O_CLOEXEC) != 0) {
        error = std::string("no pipes: ") + std::strerror(errno);
        close_all({input[0], input[1], output[0], output[1], errors[0], errors[1]});
        return nullptr;
    }
    const int seccomp = seccomp_pipe(plan.seccomp);
    if (seccomp < 0) {
        error = "cannot hand over the seccomp filter";
        close_all({input[0], input[1], output[0], output[1], errors[0], errors[1]});
        return nullptr;
    }
    std::vector<char*> argv;
    for (const std::string& part : plan.argv) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    const pid_t listener = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become_sandbox(plan, listener, input[0], output[1], errors[1], seccomp, argv.data());
    close_all({input[0], output[1], errors[1], seccomp});
    if (pid < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        close_all({input[1], output[0], errors[0]});
        return nullptr;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        error = std::string("no pidfd: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close_all({input[1], output[0], errors[0]});
        return nullptr;
    }
    std::shared_ptr<Sandbox> sandbox(new Sandbox(io, pid, pidfd, input[1], output[0], errors[0],
                                                 generation, std::move(flag_reply),
                                                 std::chrono::seconds(plan.cpu_seconds)));
    sandbox->watch_exit();
    sandbox->read_errors();
    return sandbox;
}

Sandbox::Sandbox(asio::io_context& io, pid_t pid, int pidfd, int input, int output, int errors,
                 unsigned generation, std::string flag_reply, std::chrono::seconds cpu_limit)
    : pid_(pid),
      generation_(generation),
      pidfd_(io, pidfd),
      input_(input),
      output_(io, output),
      errors_(io, errors),
      flag_reply_(std::move(flag_reply)),
      cpu_limit_(cpu_limit) {}

Sandbox::~Sandbox() {
    // Handlers hold the sandbox alive until it has ended and been reaped;
    // a sandbox dropped earlier (the listener stopping) is ended here.
    if (!exited_) {
        end_group(pid_);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
}

void Sandbox::watch_exit() {
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const asio::error_code& error) {
                          if (error == asio::error::operation_aborted) return;
                          int status = 0;
                          rusage usage{};
                          const pid_t reaped = wait4(self->pid_, &status, WNOHANG, &usage);
                          if (reaped == 0) {
                              self->watch_exit();
                              return;
                          }
                          self->exited_ = true;
                          self->status_ = status;
                          self->cpu_used_ = cpu_time(usage);
                          self->ended_at_ = std::chrono::steady_clock::now();
                          self->settle();
                          if (self->on_exit_) std::exchange(self->on_exit_, nullptr)();
                      });
}

void Sandbox::read_errors() {
    errors_.async_read_some(
        asio::buffer(error_buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
            if (error) return;
            if (self->errors_text_.size() < 300)
                self->errors_text_.append(self->error_buffer_, got);
            self->read_errors();
        });
}

void Sandbox::await_prompt(std::string_view prompt, ReadyHandler handler) {
    prompt_expected_ = prompt;
    on_ready_ = std::move(handler);
    read_output();
}

void Sandbox::read_output() {
    output_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
            if (error) {
                self->output_open_ = false;
                self->settle();
                return;
            }
            if (self->received_.size() >= kMostReply) {
                self->kill("sandbox-error");
                return;
            }
            self->received_.append(self->buffer_, got);
            if (self->on_output_) self->on_output_({self->buffer_, got});
            if (self->on_ready_) {
                const std::string& expected = self->prompt_expected_;
                const bool prefix =
                    expected.compare(0, self->received_.size(), self->received_, 0,
                                     std::min(self->received_.size(), expected.size())) == 0;
                if (!prefix || self->received_.size() > expected.size()) {
                    self->kill("");
                    self->settle();
                    return;
                }
                if (self->received_.size() == expected.size()) {
                    self->received_.clear();
                    auto ready = std::move(self->on_ready_);
                    self->on_ready_ = nullptr;
                    ready(true, "");
                    return;  // the next read starts with the judgement
                }
            }
            self->read_output();
        });
}

void Sandbox::judge(std::string_view message, OutputHandler output, VerdictHandler verdict) {
    assert(input_ >= 0 && !on_ready_);
    on_output_ = std::move(output);
    on_verdict_ = std::move(verdict);
    judged_from_ = std::chrono::steady_clock::now();
    // At most one read's worth into an empty pipe: one write, taken whole,
    // just as a player's single write reaches the bare challenge.
    if (!message.empty() && !write_all(input_, message)) kill("sandbox-error");
    close(input_);
    input_ = -1;
    read_output();
}

void Sandbox::kill(const std::string& outcome) {
    if (killed_for_.empty()) killed_for_ = outcome.empty() ? "killed" : outcome;
    if (!exited_) end_group(pid_);
}

// Reports once the process has ended and its output is read to the end.
void Sandbox::settle() {
    if (on_ready_ && (exited_ || !output_open_ || !killed_for_.empty())) {
        auto ready = std::move(on_ready_);
        on_ready_ = nullptr;
        std::string reason = not_the_prompt(received_, prompt_expected_);
        if (!errors_text_.empty()) reason += "; " + quote_errors(errors_text_, flag_reply_);
        ready(false, reason);
        return;
    }
    if (!exited_ || output_open_ || !on_verdict_) return;
    Verdict verdict;
    verdict.reply = received_;
    if (killed_for_.empty()) {
        const SandboxEnd end{
            status_, cpu_used_,
            std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - judged_from_),
            errors_text_, received_};
        verdict.outcome = classify(end, cpu_limit_, flag_reply_, verdict.detail);
    } else {
        verdict.outcome = killed_for_;
    }
    auto report = std::move(on_verdict_);
    on_verdict_ = nullptr;
    on_output_ = nullptr;
    report(verdict);
}

std::string classify(const SandboxEnd& end, std::chrono::seconds cpu_limit,
                     const std::string& flag_reply, std::string& detail) {
    const int status = end.wait_status;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) {
        if (end.reply.empty()) return "answered";
        if (end.reply == flag_reply) return "solved";
        detail = "the reply is not the flag: " + describe_bytes(end.reply);
        return "sandbox-error";
    }
    if (code == 128 + SIGSYS) return "forbidden-syscall";
    // Only the kernel sends SIGXCPU here; its SIGKILL at the hard limit
    // comes after the soft limit's worth of CPU, and of judgement.
    if (code == 128 + SIGXCPU) return "cpu-limit";
    if (code == 128 + SIGKILL) {
        const bool past = end.cpu_used >= cpu_limit || end.judged_for >= cpu_limit;
        return past ? "cpu-limit" : "killed";
    }
    if (code == 128 + SIGABRT) return "memory-limit";
    if (code == 126) {
        detail = "cannot take on the limits or the user";
        return "sandbox-error";
    }
    if (code == 1 && end.errors.starts_with("bwrap:")) {
        detail = quote_errors(end.errors, flag_reply);
        return "sandbox-error";
    }
    return code > 128 ? "signal-" + std::to_string(code - 128) : "exit-" + std::to_string(code);
}

std::string quote_errors(const std::string& errors, const std::string& flag_reply) {
    const std::string flag = flag_reply.substr(0, flag_reply.find_last_not_of('\n') + 1);
    const bool bubblewrap = errors.starts_with("bwrap: ");
    if (!bubblewrap || (!flag.empty() && errors.find(flag) != std::string::npos))
        return "standard error of " + describe_bytes(errors);
    return errors.substr(0, errors.find_last_not_of(" \n") + 1);
}

}  // namespace server
