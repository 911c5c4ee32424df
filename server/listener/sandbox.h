// A sandbox the spawner lent the listener: a challenge that has written
// exactly the prompt and waits for one message. The listener holds its
// standard input, output and error; the spawner holds the process, and
// reports its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "server/listener/labels.h"
#include "server/spawner/protocol.h"

namespace server {

// How a judged sandbox ended.
struct Verdict {
    Ending ending = Outcome::stopped;  // see classify
    std::string reply;                 // what it wrote after the prompt
    std::string detail;                // why a sandbox error, never holding the reply's bytes
};

// How a judged challenge ended, as the spawner reported it.
struct SandboxEnd {
    int wait_status = 0;
    // The challenge's CPU time; negative when the whole slot ended and it
    // is not known.
    std::chrono::microseconds cpu_used{0};
    // From the message's write to the end. CPU time never outruns it, so a
    // hard-limit SIGKILL comes at least the soft limit into the judgement.
    std::chrono::milliseconds judged_for{0};
    std::string errors;  // the start of its standard error
    std::string reply;   // what it wrote after the prompt
};

// The listener's end of its socket to the spawner, shared by what asks.
class SpawnerLink {
public:
    explicit SpawnerLink(int socket) : socket_(socket) {}
    ~SpawnerLink();
    SpawnerLink(const SpawnerLink&) = delete;
    SpawnerLink& operator=(const SpawnerLink&) = delete;

    // False when the spawner is gone.
    bool ask(spawner::AskKind kind, std::uint64_t value) const;
    int socket() const { return socket_; }

private:
    int socket_;
};

class Sandbox : public std::enable_shared_from_this<Sandbox> {
public:
    using VerdictHandler = std::function<void(const Verdict&)>;
    using OutputHandler = std::function<void(std::string_view bytes)>;

    // `fds`: the challenge's standard input, output and error, owned from
    // now on. `flag_reply` is what a solved run writes with the flag being
    // served, so that Outcome::solved means exactly that the flag went out.
    Sandbox(asio::io_context& io, std::uint64_t id, const int (&fds)[3],
            std::shared_ptr<const SpawnerLink> link, std::shared_ptr<const std::string> flag_reply,
            std::chrono::seconds cpu_limit);
    // A sandbox dropped before its end is ended.
    ~Sandbox();

    // Starts reading its standard error (kept for the log).
    void read_errors();

    // Hands `message` over in one write and closes the challenge's input.
    // Passes on what it writes as it comes, and reports once it has ended
    // and its output is read to the end.
    void judge(std::string_view message, OutputHandler output, VerdictHandler verdict);

    // Asks for its end now (the wall limit, a stopped service). A judgement
    // in progress still reports, with `outcome`.
    void kill(Outcome outcome);

    // The spawner's report of its end.
    void ended(int wait_status, std::int64_t cpu_us);

    std::uint64_t id() const { return id_; }

private:
    void read_output();
    void settle();

    std::uint64_t id_;
    std::shared_ptr<const SpawnerLink> link_;
    std::shared_ptr<const std::string> flag_reply_;
    std::chrono::seconds cpu_limit_;
    int input_;  // -1 once closed
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    bool output_open_ = true;
    bool ended_ = false;
    bool end_asked_ = false;
    int status_ = 0;
    std::int64_t cpu_us_ = -1;
    std::chrono::steady_clock::time_point judged_from_;
    std::chrono::steady_clock::time_point ended_at_;
    std::string received_;
    std::string errors_text_;
    std::optional<Outcome> killed_for_;
    std::string killed_why_;  // the detail of a kill that is a sandbox error
    VerdictHandler on_verdict_;
    OutputHandler on_output_;
    char buffer_[4096];
    char error_buffer_[512];
};

// The outcome of a judged run from its wait status (exit status N, or
// 128 + N when signal N ended it), the CPU time it used against
// `cpu_limit` (the soft limit), its complaint on standard error, what it
// wrote after the prompt and what a solved run writes. A SIGKILL before
// either the CPU time or the judgement reached the soft limit came from
// outside the sandbox (an operator, the OOM killer): Outcome::killed.
// Neither the reply nor the flag goes into `detail`.
Ending classify(const SandboxEnd& end, std::chrono::seconds cpu_limit,
                const std::string& flag_reply, std::string& detail);

// What the log may say of a sandbox's standard error: bubblewrap's own
// complaint as it is, anything else (the challenge's, or one holding the
// flag) only by its length and digest.
std::string quote_errors(const std::string& errors, const std::string& flag_reply);

}  // namespace server
