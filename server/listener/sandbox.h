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
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "server/channel.h"
#include "server/listener/labels.h"
#include "server/spawner/protocol.h"

namespace server {

// How a judged sandbox ended.
struct Verdict {
    Ending ending = Outcome::stopped;  // see classify
    std::string reply;                 // what it wrote after the prompt
    std::string detail;                // why a sandbox error, never holding the reply's bytes
    // The spawner went during the judgement: not the challenge's doing.
    bool spawner_lost = false;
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
    std::string reply;  // what it wrote after the prompt
};

// The listener's end of its socket to the spawner, shared by the pool and
// the sandboxes it lent. An ask that does not fit the socket now waits in
// an outbox and goes once the socket is writable: a full socket is the
// spawner being busy, never its end. The link goes down, once, when the
// spawner closed, left asks unread past the patience, or more would wait
// than the protocol allows; `gone` is then called from the event loop with
// the reason, never from inside a call that is still using the link.
class SpawnerLink : public std::enable_shared_from_this<SpawnerLink> {
public:
    using Gone = std::function<void(const SpawnerLink& link, const std::string& why)>;

    // `most`: the asks that may wait at once; `patience`: how long the
    // oldest may wait unread before the spawner counts as gone.
    SpawnerLink(asio::io_context& io, int socket, std::size_t most,
                std::chrono::milliseconds patience, Gone gone);
    SpawnerLink(const SpawnerLink&) = delete;
    SpawnerLink& operator=(const SpawnerLink&) = delete;

    // Sends the ask, or keeps it to send; nothing once the link is down.
    void ask(spawner::AskKind kind, std::uint64_t value);
    // Takes the link down now (what the spawner said made no sense, or a
    // new spawner came): no ask goes any more and the socket is closed.
    void close();
    bool up() const { return up_; }
    // Why it went down by itself; empty while up or when closed.
    const std::string& why() const { return why_; }
    // Where the spawner's tells are read.
    asio::posix::stream_descriptor& socket() { return socket_; }

private:
    void fail(std::string why);
    void wait_writable();
    void watch_patience();

    asio::posix::stream_descriptor socket_;
    Outbox outbox_;
    std::chrono::milliseconds patience_;
    asio::steady_timer patience_timer_;
    Gone gone_;
    std::string why_;
    bool up_ = true;
    bool writing_ = false;
    bool watching_ = false;
};

// What a solved run writes: the flag served now, or the one served before
// it. The challenge reads the flag file as it solves, and the listener
// hears of a new flag a moment after the file changed, so a run judged
// across a rotation writes either, and either went out whole. The pool
// changes it in place at each rotation; a sandbox reads it at its verdict,
// never at its grant.
class FlagReplies {
public:
    void serve(const std::string& reply) {
        if (reply == current_) return;
        previous_ = std::move(current_);
        current_ = reply;
    }
    // What a solved run that wrote `reply` wrote: the flag before when
    // `reply` is that, else the flag now.
    const std::string& expected(const std::string& reply) const {
        return !previous_.empty() && reply == previous_ ? previous_ : current_;
    }

private:
    std::string current_;
    std::string previous_;  // empty before a rotation
};

class Sandbox : public std::enable_shared_from_this<Sandbox> {
public:
    using VerdictHandler = std::function<void(const Verdict&)>;
    using OutputHandler = std::function<void(std::string_view bytes)>;

    // `fds`: the challenge's standard input, output and error, owned from
    // now on. `flag_replies` is what a solved run writes, so that
    // Outcome::solved means exactly that a flag went out.
    Sandbox(asio::io_context& io, std::uint64_t id, const int (&fds)[3],
            std::shared_ptr<SpawnerLink> link, std::shared_ptr<const FlagReplies> flag_replies,
            std::chrono::seconds cpu_limit);
    // A sandbox dropped before its end is ended.
    ~Sandbox();

    // Starts reading its standard error, and drops it: the slot's init
    // reports how the challenge ended, and a full pipe must not hold it.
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
    // The spawner is gone, and with it the challenge: its end will never be
    // reported. A judgement in progress reports once its output has closed
    // (or at once, when it is killed): solved when the flag already went
    // out, else a sandbox error marked `spawner_lost`.
    void lost();

    std::uint64_t id() const { return id_; }

private:
    void read_output();
    void settle();
    void close_output();
    Verdict verdict() const;

    std::uint64_t id_;
    std::shared_ptr<SpawnerLink> link_;
    std::shared_ptr<const FlagReplies> flag_replies_;
    std::chrono::seconds cpu_limit_;
    int input_;  // -1 once closed
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    bool output_open_ = true;
    bool ended_ = false;
    bool end_asked_ = false;
    bool lost_ = false;
    int status_ = 0;
    std::int64_t cpu_us_ = -1;
    std::chrono::steady_clock::time_point judged_from_;
    std::chrono::steady_clock::time_point ended_at_;
    std::string received_;
    std::optional<Outcome> killed_for_;
    std::string killed_why_;  // the detail of a kill that is a sandbox error
    VerdictHandler on_verdict_;
    OutputHandler on_output_;
    char buffer_[4096];
    char error_buffer_[512];
};

// The outcome of a judged run from its wait status (exit status N, or
// 128 + N when signal N ended it), the CPU time it used against
// `cpu_limit` (the soft limit), what it wrote after the prompt and what a
// solved run writes. A SIGKILL before either the CPU time or the judgement
// reached the soft limit came from outside the sandbox (an operator, the
// OOM killer): Outcome::killed. Neither the reply nor the flag goes into
// `detail`.
Ending classify(const SandboxEnd& end, std::chrono::seconds cpu_limit,
                const std::string& flag_reply, std::string& detail);

}  // namespace server
