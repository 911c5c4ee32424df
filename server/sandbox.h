// One sandboxed challenge process: started ahead of need, checked, used for
// exactly one message, never reused.
//
// A sandbox is bubblewrap running the challenge as the service's own user,
// in new user, PID, IPC, network, UTS and cgroup namespaces, under resource
// limits and a seccomp allowlist, seeing only the binary and the
// deployment's corpus.txt and flag. Its standard input, output and error are
// pipes held here; its end is watched through a pidfd, so nothing in the
// listener waits on it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace server {

// What every sandbox is started with; fixed for the service's life except
// for the flag generation, which the pool stamps on each start.
struct SandboxPlan {
    std::vector<std::string> argv;       // bubblewrap and its arguments
    std::vector<unsigned char> seccomp;  // the BPF program, handed over on fd 3
    uid_t uid = 0;                       // the service's user, never root
    gid_t gid = 0;
    rlim_t cpu_seconds = 5;
    rlim_t memory_bytes = 64 << 20;
    rlim_t open_files = 32;
    rlim_t processes = 64;
};

// How a judged sandbox ended.
struct Verdict {
    std::string outcome;  // solved, answered, wall, cpu-limit, ... (see classify)
    std::string reply;    // what it wrote after the prompt
    std::string detail;   // why a sandbox error, never holding the reply's bytes
};

// How a judged sandbox's bubblewrap ended, as the listener reaped it.
struct SandboxEnd {
    int wait_status = 0;
    // CPU time of bubblewrap and of what it reaped: the challenge's, once
    // the sandbox's init has reaped it.
    std::chrono::microseconds cpu_used{0};
    // From the message's write to the end. CPU time never outruns it, so a
    // hard-limit SIGKILL comes at least the soft limit into the judgement
    // even where the CPU time above misses the challenge's (bubblewrap need
    // not reap the sandbox's init before it exits).
    std::chrono::milliseconds judged_for{0};
    std::string errors;  // the start of its standard error
    std::string reply;   // what it wrote after the prompt
};

class Sandbox : public std::enable_shared_from_this<Sandbox> {
public:
    // Called once, when the prompt arrived whole and exact (true) or the
    // sandbox failed before that (false, with a reason).
    using ReadyHandler = std::function<void(bool ready, const std::string& reason)>;
    using VerdictHandler = std::function<void(const Verdict&)>;
    using OutputHandler = std::function<void(std::string_view bytes)>;

    // Starts bubblewrap under `plan`. Returns nullptr and sets `error` when
    // not even the process could be made (no pipes, no fork).
    // `flag_reply` is what a solved run writes with the flag of
    // `generation`, so that "solved" means exactly that the flag went out.
    static std::shared_ptr<Sandbox> start(asio::io_context& io, const SandboxPlan& plan,
                                          unsigned generation, std::string flag_reply,
                                          std::string& error);
    ~Sandbox();

    // Reads the sandbox's output until it has written exactly `prompt`;
    // anything else, or its end first, is a failure.
    void await_prompt(std::string_view prompt, ReadyHandler handler);

    // Hands `message` over in one write and closes the sandbox's input.
    // Passes on what it writes as it comes (a player gets the reply before
    // the sandbox is torn down), and reports once it has ended.
    void judge(std::string_view message, OutputHandler output, VerdictHandler verdict);

    // Ends the process now (the wall limit, a retired or stopped sandbox).
    // A judgement in progress still reports, with `outcome`.
    void kill(const std::string& outcome);

    // Called once the process has ended and been reaped, whatever it was
    // doing: the pool counts live sandboxes by this.
    void on_exit(std::function<void()> handler) { on_exit_ = std::move(handler); }

    unsigned generation() const { return generation_; }
    pid_t pid() const { return pid_; }

private:
    Sandbox(asio::io_context& io, pid_t pid, int pidfd, int input, int output, int errors,
            unsigned generation, std::string flag_reply, std::chrono::seconds cpu_limit);
    void read_output();
    void read_errors();
    void watch_exit();
    void settle();

    pid_t pid_;
    bool exited_ = false;
    int status_ = 0;
    std::chrono::microseconds cpu_used_{0};
    std::chrono::steady_clock::time_point judged_from_;
    std::chrono::steady_clock::time_point ended_at_;
    unsigned generation_;
    asio::posix::stream_descriptor pidfd_;
    int input_;  // the write end of the sandbox's standard input; -1 once closed
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    bool output_open_ = true;
    std::string prompt_expected_;
    std::string received_;  // output since the prompt check began
    std::string errors_text_;
    std::string killed_for_;
    std::string flag_reply_;
    std::chrono::seconds cpu_limit_;
    ReadyHandler on_ready_;
    VerdictHandler on_verdict_;
    OutputHandler on_output_;
    std::function<void()> on_exit_;
    char buffer_[4096];
    char error_buffer_[512];
};

// The soft CPU limit sends SIGXCPU; a process that ignores it runs on to
// the hard limit, this many times the soft one, and SIGKILL.
constexpr rlim_t kCpuHardFactor = 2;

// The outcome of a judged run from bubblewrap's exit status (the child's
// status, or 128 + N when signal N ended it), the CPU time it used against
// `cpu_limit` (the soft limit), its complaint on standard error, what it
// wrote after the prompt and what a solved run writes. A SIGKILL before
// either the CPU time or the judgement reached the soft limit came from
// outside the sandbox (an operator, the OOM killer): "killed". Neither the reply nor the flag goes
// into `detail`.
std::string classify(const SandboxEnd& end, std::chrono::seconds cpu_limit,
                     const std::string& flag_reply, std::string& detail);

// What the log may say of a sandbox's standard error: bubblewrap's own
// complaint as it is, anything else (the challenge's, or one holding the
// flag) only by its length and digest.
std::string quote_errors(const std::string& errors, const std::string& flag_reply);

}  // namespace server
