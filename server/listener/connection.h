// One player's connection, as a small state machine with no process of its
// own until its message is judged:
//
//   PROXY header (from a balancer) -> ticket (with tickets) -> proof of
//     work (optional) -> prompt -> message -> waiting for a sandbox
//     -> judged -> reply -> drain -> closed
//
// Each waiting state has its own timer: the PROXY header the idle limit
// (a balancer sends it at once), the ticket and the proof of work their
// own limits, the message the idle limit counted once from the prompt, the
// queue its wait, the judgement the wall limit counted from the message's
// write into the sandbox. Whatever ends the connection, it logs exactly
// one line; once its ticket is accepted, that line names the team.
//
// The ticket line (on the players' entry, with tickets on) is the first
// thing read; a refused one gets one line and the close, before any proof
// of work or sandbox. An accepted one moves the connection from its
// peer's count to its team's, and its message takes turns as the team's.
// With team flags, the sandbox's output is held until the verdict (see
// tickets.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "challenge.h"
#include "server/listener/labels.h"
#include "server/listener/peer.h"
#include "server/listener/sandbox.h"
#include "server/listener/serving_settings.h"
#include "server/timer.h"

namespace server {

class ConnectionManager;
class LogWriter;
class Metrics;
class RefusalLines;
class SandboxPool;
class Tickets;

// The shared parts a connection uses, all owned by the service.
struct Services {
    SandboxPool& pool;
    Metrics& metrics;
    LogWriter& log;
    ConnectionManager& manager;
    RefusalLines& refusals;
    Tickets& tickets;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the connection starts with a PROXY header naming the player.
    enum class Header { none, proxy };

    // `entry` says where it came in; probes are never asked a proof of work.
    Connection(asio::ip::tcp::socket socket, Peer peer, Entry entry, Header header,
               const SessionSettings& settings, Services services);
    ~Connection();

    void start();
    // The service stops: a connection being judged finishes its judgement
    // (the caller gives it a grace time); any other ends now.
    void stop();
    // The grace time is over: ends now, judged or not.
    void stop_now();

    const Peer& peer() const { return peer_; }
    Entry entry() const { return entry_; }

    // Where the proof of work stands, as the log says it.
    enum class ProofOfWork { none, failed, passed };

private:
    // What taking an input came to.
    enum class Input {
        taken,    // the parser's claim is taken
        waiting,  // nothing to read yet
        closed,   // the player closed, or the socket failed
        refused,  // the parser refused what it saw (and ended the connection)
    };
    // Of the bytes that wait, how many are the parser's own; none when it
    // refuses them.
    using Claim = std::function<std::optional<std::size_t>(std::string_view seen)>;
    enum class State {
        proxy_header,
        ticket,
        proof_of_work,
        prompt,
        message,
        queued,
        judging,
        replying,
        closed
    };

    void read_header();
    void take_header();
    // Looks at up to `most` bytes that wait, without taking them, and takes
    // into `into` exactly those `claim` says are its input: the rest stays
    // for the next input. The one step for the PROXY header, the proof of
    // work's answer and the message.
    Input take_input(std::size_t most, std::string& into, const Claim& claim);
    // take_input for a line (the ticket, the proof of work's answer): up to
    // `most` bytes, through the first line feed and not a byte more;
    // `whole` says whether it came.
    Input take_line(std::size_t most, std::string& into, bool& whole);
    // The header named the player (or kept the socket's address): capped
    // and served as the player from now on.
    void take_player(const std::optional<asio::ip::tcp::endpoint>& source);
    void begin_session();
    // Writes what the service asks first (the ticket, the proof of work),
    // then, still in the same state, reads the reply with `then`.
    void ask(std::string words, void (Connection::*then)());
    void ask_ticket();
    void read_ticket();
    void take_ticket();
    void refuse_ticket(TicketRefusal refusal, std::string_view what);
    // The ticket named `team`: counted and served as the team from now on.
    void take_team(std::string team);
    // After the ticket, or without one: the proof of work, or the prompt.
    void begin_challenge();
    // The first bytes of a connection from a source not named by
    // --proxy-from: true, having refused it, when they carry a PROXY header.
    bool refused_unnamed_header(std::string_view first);
    void ask_proof_of_work();
    void read_answer();
    void when_readable(void (Connection::*then)());
    void take_answer();
    void send_prompt();
    void spoke();
    void read_message();
    void take_message();
    void wait_for_sandbox();
    void judge(std::shared_ptr<Sandbox> sandbox);
    // What the player gets of a judged reply held for its verdict.
    std::string held_reply(const Verdict& verdict);
    // Sends `bytes` (possibly none) after whatever is still on its way,
    // then shuts the sending side, drains what the player still sends, and
    // closes; logs `ending`.
    void finish(Ending ending, std::string_view bytes);
    // Queues bytes for the player, in order.
    void send(std::string_view bytes);
    void pump();
    void drain();
    // Reads and drops what the player sends, until it closes or the drain
    // time is up.
    void drop_input();
    void close();
    void log_line();
    void arm(std::chrono::milliseconds limit, void (Connection::*expired)());
    void header_expired();
    void ticket_expired();
    void proof_of_work_expired();
    void idle_expired();
    void queue_expired();
    void wall_expired();
    void send_expired();

    asio::ip::tcp::socket socket_;
    Timer timer_;
    Peer peer_;
    Entry entry_;
    Header header_;
    const SessionSettings& settings_;
    Services services_;
    State state_ = State::prompt;
    std::string pow_challenge_;
    ProofOfWork pow_ = ProofOfWork::none;
    std::string header_bytes_;  // the PROXY header taken so far
    std::string ticket_line_;
    std::string team_;     // once its ticket is accepted
    std::string claimed_;  // the team a refused ticket named, as sent
    std::optional<TicketRefusal> ticket_refusal_;
    bool heard_ = false;  // some byte of the player's has been taken
    std::string answer_;
    std::string message_;
    std::string outgoing_;  // being written
    std::string pending_;   // to be written after it
    bool writing_ = false;
    std::optional<Ending> ending_;  // none until something ends it
    std::string detail_;
    std::shared_ptr<Sandbox> sandbox_;
    std::uint64_t place_ = 0;
    std::size_t sent_ = 0;
    bool peer_gone_ = false;
    bool retried_ = false;
    bool logged_ = false;
    bool stopping_ = false;
    Clock::time_point accepted_;
    Clock::time_point handshake_;  // as the kernel saw it, at most accepted_
    bool spoke_ = false;
    Clock::time_point queued_;
    Clock::time_point judged_;
    Clock::time_point ended_;
    long long wait_ms_ = -1;
    long long judge_ms_ = -1;
};

}  // namespace server
