// The listener from its first judgement to its stop.
//
// Before it serves it confines itself, waits for the spawner's warm
// sandboxes and, when asked, judges the passage's message once to the flag.
// Then it accepts until SIGTERM or SIGINT, and stops in one place: no new
// connections, running judgements get the grace time, the rest are closed
// with their lines.
#include "server/listener/listener.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "challenge.h"
#include "server/channel.h"
#include "server/listener/connection_manager.h"
#include "server/listener/descriptor_reserve.h"
#include "server/listener/lines.h"
#include "server/listener/metrics.h"
#include "server/listener/metrics_endpoint.h"
#include "server/listener/refusal_lines.h"
#include "server/listener/sandbox_pool.h"
#include "server/listener/tcp_figures.h"
#include "server/listener/tickets.h"
#include "server/log.h"
#include "server/supervisor/protocol.h"

namespace server {
namespace {

using asio::ip::tcp;

// A reason not to serve.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A pause after the system refuses to accept (out of descriptors), so that
// the loop does not spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Records to the supervisor that may wait: the one that says it serves.
constexpr std::size_t kMostToSupervisor = 1;
// Never counted against it: its end is seen as its socket closing.
constexpr std::chrono::milliseconds kSupervisorPatience = std::chrono::hours(24);

// Scrapes open at once; past it, a connection is closed at once.
constexpr std::size_t kMostScrapes = 16;

std::string flag_reply(const std::string& flag) { return flag + "\n"; }

std::string listener_text(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// The pool's limits, with the wait that --queue-wait gives every message.
SandboxLimits pool_limits(const Settings& settings) {
    SandboxLimits limits = settings.sandboxes;
    limits.queue_wait = settings.session.queue_wait;
    return limits;
}

tcp::acceptor adopt(asio::io_context& io, int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return tcp::acceptor(io, address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
}

// The listener process: its listening sockets, connections, pool, notices
// and figures.
class Listener {
public:
    // `netstat`: /proc/net/netstat, open; -1 for none.
    Listener(const Settings& settings, const ListenerStart& start, asio::io_context& io,
             LogWriter& log, int netstat)
        : settings_(settings),
          start_(start),
          io_(io),
          log_(log),
          pool_(io, pool_limits(settings), std::chrono::seconds(settings.cpu_seconds),
                [this](const std::string& fields) {
                    log_.write("time=" + utc_now() + " " + fields);
                }),
          manager_({start.max_connections, settings.session.per_peer, settings.session.per_team}),
          tickets_(start.team_key ? &*start.team_key : nullptr,
                   start.gzctf_key ? &*start.gzctf_key : nullptr, settings.challenge_name),
          supervisor_(io, start.supervisor),
          to_supervisor_(start.supervisor, kMostToSupervisor, kSupervisorPatience),
          refusal_lines_(io, log),
          signals_(io, SIGTERM, SIGINT),
          grace_timer_(io),
          netstat_(netstat) {}

    void start();
    bool run_until_stopped();

private:
    struct ListeningSocket {
        tcp::acceptor acceptor;
        Entry entry;
        // Its own: a pause armed for another socket must not cancel it.
        asio::steady_timer pause;
        std::string address;  // as the banner and the figures show it
        RecentPeak queue_peak;
    };
    void wait_for(const bool& done);
    void check_message();
    void print_banner() const;
    void print_tickets_banner() const;
    void accept(ListeningSocket& listening);
    void admit(tcp::socket socket, const tcp::endpoint& from, Entry entry);
    void refuse(tcp::socket& socket, const Peer& peer, Entry entry, Outcome outcome);
    void read_notices();
    void take_notices();
    // A record to the supervisor: sent now, or once its socket has room.
    void tell_supervisor(const supervisor::Notice& notice);
    void flush_to_supervisor();
    void take_notice(const supervisor::Notice& notice, int fd);
    void stop();
    void note_queue(ListeningSocket& listening);
    std::string figures();

    const Settings& settings_;
    const ListenerStart& start_;
    asio::io_context& io_;
    LogWriter& log_;
    Metrics metrics_;
    SandboxPool pool_;
    bool flag_refused_ = false;
    ConnectionManager manager_;
    Tickets tickets_;
    std::vector<std::unique_ptr<ListeningSocket>> sockets_;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
    asio::posix::stream_descriptor supervisor_;
    DescriptorReserve reserve_{1};  // a new spawner's socket
    // The listener tells the supervisor only that it serves: one record,
    // which waits here while the supervisor is slow to read. A supervisor
    // that is gone shows as its socket closing, which ends the listener.
    Outbox to_supervisor_;
    bool flushing_ = false;
    RefusalLines refusal_lines_;
    asio::signal_set signals_;
    asio::steady_timer grace_timer_;
    bool stopping_ = false;
    bool stopped_ = false;
    int netstat_;
};

void Listener::start() {
    // A full socket must answer at once, for the record to wait in the outbox.
    asio::error_code ignored;
    supervisor_.non_blocking(true, ignored);
    for (const auto& socket : start_.sockets) {
        tcp::acceptor acceptor = adopt(io_, socket.fd);
        const std::string address = listener_text(acceptor.local_endpoint());
        sockets_.push_back(std::make_unique<ListeningSocket>(ListeningSocket{
            std::move(acceptor), socket.entry, asio::steady_timer(io_), address, RecentPeak{}}));
    }
    if (start_.metrics >= 0) {
        metrics_endpoint_ = std::make_unique<MetricsEndpoint>(
            adopt(io_, start_.metrics), [this] { return figures(); },
            MetricsEndpoint::Limits{kAcceptPause, kMostScrapes, settings_.test_stall});
    }
    pool_.set_flag_reply(flag_reply(start_.flag));
    tickets_.serve_flag(start_.flag);
    pool_.connect(start_.spawner);
    read_notices();

    bool primed = false;
    std::string failure;
    pool_.prime([&](const std::string& reason) {
        failure = reason;
        primed = true;
    });
    wait_for(primed);
    if (!failure.empty()) {
        throw StartError("a sandboxed challenge did not write the prompt: " + failure);
    }
    check_message();
    if (settings_.check_only) {
        log_.write("serve: the challenge is ready to serve " + settings_.dir);
        stopped_ = true;
        return;
    }
    print_banner();
    supervisor::Notice serving{};
    serving.kind = supervisor::NoticeKind::serving;
    tell_supervisor(serving);

    signals_.async_wait([this](const asio::error_code& cancelled, int) {
        if (!cancelled) stop();
    });
    for (auto& listening : sockets_) accept(*listening);
    if (metrics_endpoint_) metrics_endpoint_->start();
    if (settings_.test_exec_after_start) listener::try_exec_for_test();
}

// Runs the event loop until `done`; only before the service listens.
void Listener::wait_for(const bool& done) {
    while (!done && io_.run_one() > 0) {
    }
    if (!done) throw StartError("the event loop ran dry before the sandboxes were ready");
}

// Solves the challenge once, as a player would, through a sandbox under the
// limits: the passage's message must get the flag.
void Listener::check_message() {
    if (start_.check_message.empty()) return;
    bool done = false;
    Verdict verdict;
    std::uint64_t place = 0;
    const bool asked = pool_.request(
        "",
        [&](std::shared_ptr<Sandbox> sandbox) {
            if (!sandbox) {
                verdict.ending = Outcome::sandbox_error;
                done = true;
                return;
            }
            sandbox->judge(
                start_.check_message.substr(0, challenge::kReadSize), [](std::string_view) {},
                [&, sandbox](const Verdict& judged) {
                    verdict = judged;
                    done = true;
                });
        },
        place);
    if (!asked) throw StartError("no sandbox for the check");
    wait_for(done);
    if (verdict.ending != Outcome::solved) {
        throw StartError("the sandboxed challenge does not hand out the flag for the passage of " +
                         settings_.check_passage + " (outcome " + text(verdict.ending) +
                         (verdict.detail.empty() ? "" : ", " + verdict.detail) +
                         "); is the binary built for this passage?");
    }
}

void Listener::print_banner() const {
    std::string addresses;
    for (const auto& listening : sockets_) {
        if (!addresses.empty()) addresses += ", ";
        addresses += std::string(text(listening->entry)) + " " + listening->address;
    }
    if (!settings_.public_address.empty()) {
        addresses += "; players dial " + settings_.public_address;
    }
    log_.write("serve: serving " + settings_.dir + " on " + addresses);
    const auto seconds = [](std::chrono::milliseconds time) {
        return std::to_string(std::chrono::duration<double>(time).count()).erase(5) + "s";
    };
    log_.write("serve: connections " + std::to_string(start_.max_connections) + " (open files " +
               std::to_string(start_.open_files) + "), per peer " +
               std::to_string(settings_.session.per_peer) + ", warm " +
               std::to_string(settings_.sandboxes.warm) + ", sandboxes " +
               std::to_string(settings_.sandboxes.most) + ", idle " +
               seconds(settings_.session.idle) + ", wall " + seconds(settings_.session.wall) +
               ", cpu " + std::to_string(settings_.cpu_seconds) + "s, memory " +
               std::to_string(settings_.memory_bytes) + ", user " + start_.sandbox_user +
               ", proof of work " + std::to_string(settings_.session.pow));
    if (!start_.user_namespaces_capped) {
        log_.write(
            "serve: /proc/sys is read-only here: nested user namespaces are refused by the "
            "seccomp filters alone");
    }
    if (!settings_.proxy_from.empty()) {
        std::string sources;
        for (const Prefix& source : settings_.proxy_from) {
            if (!sources.empty()) sources += ", ";
            sources += source.address.to_string() + "/" + std::to_string(source.length);
        }
        log_.write("serve: PROXY headers name the players behind " + sources);
    }
    print_tickets_banner();
    if (metrics_endpoint_)
        log_.write("serve: figures on http://" + settings_.metrics_bind + "/metrics");
    for (const std::string& line : settings_.banner) log_.write("serve: " + line);
}

// How tickets go, and how an organiser mints them: never a ticket itself.
void Listener::print_tickets_banner() const {
    if (!tickets_.asked()) return;
    const std::string forms = std::string(tickets_.team_flags() ? "the team key's tickets" : "") +
                              (tickets_.team_flags() && tickets_.gzctf() ? " and " : "") +
                              (tickets_.gzctf() ? "GZCTF team tokens" : "");
    log_.write("serve: tickets on for challenge " + settings_.challenge_name +
               ": the players' entry asks for " + forms + " first (within " +
               seconds_text(settings_.session.ticket_timeout) + " s), per team " +
               std::to_string(settings_.session.per_team) + "; solves get " +
               (tickets_.team_flags() ? "the team's own flag" : "the base flag"));
    if (tickets_.team_flags()) {
        log_.write("serve: mint tickets with: fano ticket --team-key FILE --challenge " +
                   settings_.challenge_name + " TEAM...");
    }
}

void Listener::accept(ListeningSocket& listening) {
    auto from = std::make_shared<tcp::endpoint>();
    listening.acceptor.async_accept(
        *from, [this, &listening, from](const asio::error_code& error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (stopping_) {
                if (!error) {
                    refuse(socket, describe(*from, settings_.session.ipv6_prefix), listening.entry,
                           Outcome::stopped);
                }
                return;
            }
            if (error) {
                // Out of descriptors, most likely: wait, rather than spin.
                listening.pause.expires_after(kAcceptPause);
                listening.pause.async_wait([this, &listening](const asio::error_code& cancelled) {
                    if (!cancelled && !stopping_) accept(listening);
                });
                return;
            }
            note_queue(listening);
            admit(std::move(socket), *from, listening.entry);
            accept(listening);
        });
}

// The peer's address is the one accept gave, so a peer that resets at once
// is still logged by its address. A balancer named by --proxy-from is not
// capped itself: its connection reads the PROXY header first, and the
// player it names is capped then.
void Listener::admit(tcp::socket socket, const tcp::endpoint& from, Entry entry) {
    const Peer peer = describe(from, settings_.session.ipv6_prefix);
    const bool player = entry == Entry::players;
    const bool proxied = player && inside(from.address(), settings_.proxy_from);
    if (const std::optional<Outcome> refused =
            manager_.refusal_at_accept({peer.key, entry, proxied, pool_.broken()})) {
        refuse(socket, peer, entry, *refused);
        return;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The probes' listener has no per-peer cap, and takes no player's room.
    Peer counted = peer;
    if (!player || proxied) counted.key.clear();
    manager_.start(std::make_shared<Connection>(
        std::move(socket), counted, entry,
        proxied ? Connection::Header::proxy : Connection::Header::none, settings_.session,
        Services{pool_, metrics_, log_, manager_, refusal_lines_, tickets_}));
}

// The busy line (to a probe, the broken line while the pool is broken) at
// once, and a close: a refused connection costs nothing after this.
void Listener::refuse(tcp::socket& socket, const Peer& peer, Entry entry, Outcome outcome) {
    asio::error_code error;
    socket.non_blocking(true, error);
    const std::string_view line = entry == Entry::probe && pool_.broken() ? kBrokenLine : kBusyLine;
    const std::size_t sent = socket.write_some(asio::buffer(line), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
    socket.close(error);
    if (refusal_lines_.first(entry == Entry::players ? peer.key : "", outcome)) {
        log_.write("time=" + utc_now() + " peer=" + peer.text + " outcome=" + text(outcome) +
                   " duration_ms=0 sent=" + std::to_string(sent) +
                   " pow=none listener=" + std::string(text(entry)));
    }
    metrics_.count(entry, outcome);
}

// The supervisor's notices: a new flag, a refused one, the end of a
// refusal, a new spawner.
void Listener::read_notices() {
    supervisor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const asio::error_code& error) {
                               if (!error) take_notices();
                           });
}

// Every notice that waits, as they come, so that the supervisor's side of
// the socket never fills while the listener is awake.
void Listener::take_notices() {
    for (;;) {
        supervisor::Notice notice{};
        int fd[1] = {-1};
        const Received got = reserve_.around(
            [&] { return receive_record(supervisor_.native_handle(), notice, fd, true); });
        if (got == Received::nothing) break;
        if (got != Received::record) {
            // The supervisor is gone: so is the service.
            stop();
            return;
        }
        take_notice(notice, fd[0]);
    }
    read_notices();
}

void Listener::tell_supervisor(const supervisor::Notice& notice) {
    if (to_supervisor_.send(notice, {}, Outbox::Clock::now()) == Outbox::Result::queued)
        flush_to_supervisor();
}

void Listener::flush_to_supervisor() {
    if (flushing_) return;
    flushing_ = true;
    supervisor_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [this](const asio::error_code& error) {
                               flushing_ = false;
                               if (error || !to_supervisor_.flush(Outbox::Clock::now())) return;
                               if (to_supervisor_.waiting()) flush_to_supervisor();
                           });
}

void Listener::take_notice(const supervisor::Notice& notice, int fd) {
    switch (notice.kind) {
        case supervisor::NoticeKind::spawner:
            if (fd >= 0) {
                pool_.connect(fd);
                log_.write("time=" + utc_now() + " event=spawner-connected");
                return;
            }
            break;
        case supervisor::NoticeKind::flag:
            if (notice.size <= supervisor::kMostFlag) {
                pool_.set_flag_reply(flag_reply(std::string(notice.bytes, notice.size)));
                tickets_.serve_flag(std::string_view(notice.bytes, notice.size));
                flag_refused_ = false;
            }
            break;
        case supervisor::NoticeKind::flag_refused:
            flag_refused_ = true;
            metrics_.count_flag_refused();
            break;
        case supervisor::NoticeKind::flag_restored:
            flag_refused_ = false;
            break;
        case supervisor::NoticeKind::serving:
            break;
    }
    if (fd >= 0) close(fd);
}

void Listener::stop() {
    if (stopping_) return;
    stopping_ = true;
    log_.write("time=" + utc_now() + " event=stopping");
    for (auto& listening : sockets_) {
        asio::error_code ignored;
        listening->acceptor.close(ignored);
        listening->pause.cancel();
    }
    grace_timer_.expires_after(
        std::chrono::milliseconds(static_cast<long long>(settings_.grace_seconds * 1000)));
    grace_timer_.async_wait([this](const asio::error_code& cancelled) {
        if (!cancelled) manager_.stop_now();
    });
    manager_.stop([this] {
        grace_timer_.cancel();
        refusal_lines_.flush();
        pool_.stop();
        if (metrics_endpoint_) metrics_endpoint_->stop();
        stopped_ = true;
        io_.stop();
    });
}

bool Listener::run_until_stopped() {
    if (!stopped_) io_.run();
    return stopped_;
}

// How deep the queue was when this connection was taken from it, itself
// counted: a burst that the loop drains before the next scrape still shows.
void Listener::note_queue(ListeningSocket& listening) {
    const std::optional<AcceptQueue> queue = accept_queue(listening.acceptor.native_handle());
    if (queue) listening.queue_peak.note(queue->depth + 1, RecentPeak::Clock::now());
}

std::string Listener::figures() {
    Gauges gauges;
    gauges.connections = manager_.size();
    gauges.waiting_messages = pool_.waiting();
    gauges.warm_sandboxes = pool_.warm();
    gauges.running_sandboxes = pool_.running();
    gauges.log_lines_dropped = log_.dropped();
    gauges.flag_refused = flag_refused_;
    gauges.sandboxes_broken = pool_.broken();
    const auto now = RecentPeak::Clock::now();
    for (auto& listening : sockets_) {
        const std::optional<AcceptQueue> queue = accept_queue(listening->acceptor.native_handle());
        if (!queue) continue;
        listening->queue_peak.note(queue->depth, now);
        gauges.listening.push_back({std::string(text(listening->entry)), listening->address, *queue,
                                    listening->queue_peak.value(now)});
    }
    if (netstat_ >= 0) gauges.listen_counters = read_listen_counters(netstat_);
    if (metrics_endpoint_) gauges.metrics_refused = metrics_endpoint_->refused();
    return metrics_.render(gauges);
}

}  // namespace

int run_listener(const Settings& settings, const ListenerStart& start) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io(1);
    LogWriter log(STDERR_FILENO);
    std::string error;
    // Opened while the listener may still: the figures read the
    // namespace's listen overflows from it. Without it, they leave them out.
    const int netstat = open("/proc/net/netstat", O_RDONLY | O_CLOEXEC);
    // The log's thread runs already, so the filter covers it too.
    if (!listener::confine(start.confinement, error)) {
        log.write("fano-server: the listener cannot confine itself: " + error);
        return 1;
    }
    // A change of account clears the parent-death signal: it is asked for
    // again, so that the listener never outlives the supervisor.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.supervisor_pid) return 1;
    try {
        Listener listener(settings, start, io, log, netstat);
        listener.start();
        return listener.run_until_stopped() ? 0 : 1;
    } catch (const StartError& failure) {
        log.write(std::string("fano-server: ") + failure.what());
        return 1;
    }
}

}  // namespace server
