#include "server/listener/connection.h"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include <asio/write.hpp>

#include "pow/pow.h"
#include "server/listener/connection_manager.h"
#include "server/listener/lines.h"
#include "server/listener/metrics.h"
#include "server/listener/proxy_header.h"
#include "server/listener/refusal_lines.h"
#include "server/listener/sandbox_pool.h"
#include "server/listener/tcp_figures.h"
#include "server/listener/tickets.h"
#include "server/log.h"

namespace server {
namespace {

long long milliseconds_since(Connection::Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Connection::Clock::now() - then)
        .count();
}

std::string_view text(Connection::ProofOfWork pow) {
    switch (pow) {
        case Connection::ProofOfWork::none:
            return "none";
        case Connection::ProofOfWork::failed:
            return "failed";
        case Connection::ProofOfWork::passed:
            return "passed";
    }
    return "none";
}

double seconds_since(Connection::Clock::time_point then) {
    return std::chrono::duration<double>(Connection::Clock::now() - then).count();
}

// When the kernel completed the handshake of the socket just accepted:
// the time it waited in the accept queue is the player's too. Where the
// kernel cannot tell, the accept.
Connection::Clock::time_point handshake_of(asio::ip::tcp::socket& socket,
                                           Connection::Clock::time_point accepted) {
    return accepted - since_last_ack(socket.native_handle()).value_or(std::chrono::milliseconds(0));
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Peer peer, Entry entry, Header header,
                       const SessionSettings& settings, Services services)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      entry_(entry),
      header_(header),
      settings_(settings),
      services_(services),
      accepted_(Clock::now()),
      handshake_(handshake_of(socket_, accepted_)) {}

Connection::~Connection() {
    // Every path ends in close(); this is the last guard that a line is
    // never lost.
    if (!logged_) log_line();
}

void Connection::start() {
    if (header_ == Header::proxy) {
        state_ = State::proxy_header;
        arm(settings_.idle, &Connection::header_expired);
        read_header();
    } else {
        begin_session();
    }
}

void Connection::read_header() { when_readable(&Connection::take_header); }

// Takes the header's bytes and not one more: what follows is the player's.
// Bytes of an unfinished header are all the header's, so they may be taken
// as they come (which also keeps the next wait from waking at once).
void Connection::take_header() {
    ProxyHeader header;
    const std::size_t before = header_bytes_.size();
    const Input input =
        take_input(kMostProxyHeader - before, header_bytes_,
                   [&](std::string_view seen) -> std::optional<std::size_t> {
                       header = parse_proxy_header(header_bytes_ + std::string(seen));
                       if (header.status == ProxyHeader::Status::refused) return std::nullopt;
                       return header.status == ProxyHeader::Status::parsed ? header.length - before
                                                                           : seen.size();
                   });
    switch (input) {
        case Input::waiting:
            read_header();
            return;
        case Input::closed:
            if (!header_bytes_.empty()) detail_ = "closed inside the PROXY header";
            finish(header_bytes_.empty() ? Outcome::closed_early : Outcome::proxy_refused, "");
            return;
        case Input::refused:
            detail_ = header.why;
            finish(Outcome::proxy_refused, "");
            return;
        case Input::taken:
            break;
    }
    if (header.status == ProxyHeader::Status::need_more) {
        read_header();
        return;
    }
    take_player(header.source);
}

Connection::Input Connection::take_input(std::size_t most, std::string& into, const Claim& claim) {
    std::string bytes(most, '\0');
    const int fd = socket_.native_handle();
    const ssize_t seen = recv(fd, bytes.data(), most, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && (errno == EAGAIN || errno == EINTR)) return Input::waiting;
    if (seen <= 0) return Input::closed;
    bytes.resize(static_cast<std::size_t>(seen));
    const std::optional<std::size_t> claimed = claim(bytes);
    if (!claimed) return Input::refused;
    assert(*claimed <= bytes.size());
    if (recv(fd, bytes.data(), *claimed, MSG_DONTWAIT) != static_cast<ssize_t>(*claimed))
        return Input::closed;
    into.append(bytes, 0, *claimed);
    if (*claimed > 0) heard_ = true;
    return Input::taken;
}

// Bytes before the line end are the line's, so they may be taken as they
// come; the line end is the last byte taken. A PROXY header as the
// connection's first bytes from a source not named for one is refused.
Connection::Input Connection::take_line(std::size_t most, std::string& into, bool& whole) {
    return take_input(most, into, [&](std::string_view seen) -> std::optional<std::size_t> {
        if (!heard_ && refused_unnamed_header(seen)) return std::nullopt;
        const std::size_t end = seen.find('\n');
        whole = end != std::string_view::npos;
        return whole ? end + 1 : seen.size();
    });
}

void Connection::take_player(const std::optional<asio::ip::tcp::endpoint>& source) {
    header_bytes_.clear();
    header_bytes_.shrink_to_fit();
    // Counted as IPv4, not as one IPv6 prefix that every mapped player shares.
    if (source)
        peer_ = describe({unmapped(source->address()), source->port()}, settings_.ipv6_prefix);
    // A balancer's own check (v2 LOCAL, v1 UNKNOWN) stays uncounted, as the
    // balancer is.
    const std::string key = source ? peer_.key : "";
    if (const std::optional<Outcome> refused =
            services_.manager.count_under(shared_from_this(), key)) {
        finish(*refused, std::string(kBusyLine));
        return;
    }
    begin_session();
}

void Connection::begin_session() {
    if (entry_ == Entry::players && services_.tickets.asked()) {
        ask_ticket();
    } else {
        begin_challenge();
    }
}

void Connection::ask_ticket() {
    state_ = State::ticket;
    arm(settings_.ticket_timeout, &Connection::ticket_expired);
    ask(std::string(kTicketRequest), &Connection::read_ticket);
}

void Connection::ask(std::string words, void (Connection::*then)()) {
    const State asking = state_;
    outgoing_ = std::move(words);
    asio::async_write(
        socket_, asio::buffer(outgoing_),
        [self = shared_from_this(), asking, then](const asio::error_code& error, std::size_t sent) {
            self->sent_ += sent;
            if (self->state_ != asking) return;
            if (error) {
                self->finish(Outcome::closed_early, "");
                return;
            }
            self->spoke();
            ((*self).*then)();
        });
}

void Connection::read_ticket() { when_readable(&Connection::take_ticket); }

// Takes the ticket line through its line end and not a byte more, as the
// proof of work's answer: what follows is the answer or the message. A
// line that has passed kMaxTicketLine bytes with no end is refused at once.
void Connection::take_ticket() {
    bool whole = false;
    const Input input =
        take_line(teams::kMaxTicketLine + 1 - ticket_line_.size(), ticket_line_, whole);
    switch (input) {
        case Input::waiting:
            read_ticket();
            return;
        case Input::closed:
            if (ticket_line_.empty()) {
                finish(Outcome::closed_early, "");
            } else {
                detail_ = "closed before the ticket's line end";
                refuse_ticket(TicketRefusal::malformed, kTicketMalformed);
            }
            return;
        case Input::refused:
            return;
        case Input::taken:
            break;
    }
    if (!whole) {
        if (ticket_line_.size() > teams::kMaxTicketLine) {
            refuse_ticket(TicketRefusal::over_long, kTicketOverLong);
        } else {
            read_ticket();
        }
        return;
    }
    ticket_line_.pop_back();
    const teams::Admission admission = services_.tickets.admit(ticket_line_);
    ticket_line_.clear();
    ticket_line_.shrink_to_fit();
    switch (admission.refusal) {
        case teams::Refusal::kNone:
            take_team(admission.team);
            return;
        case teams::Refusal::kMalformed:
            claimed_ = admission.claimed;
            refuse_ticket(TicketRefusal::malformed, kTicketMalformed);
            return;
        case teams::Refusal::kOverLong:
            refuse_ticket(TicketRefusal::over_long, kTicketOverLong);
            return;
        case teams::Refusal::kForged:
            claimed_ = admission.claimed;
            refuse_ticket(TicketRefusal::forged, kTicketForged);
            return;
    }
}

void Connection::refuse_ticket(TicketRefusal refusal, std::string_view what) {
    ticket_refusal_ = refusal;
    services_.metrics.count_ticket_refused(refusal);
    finish(Outcome::ticket_refused,
           ticket_refused(what, services_.tickets.team_flags(), services_.tickets.gzctf()));
}

void Connection::take_team(std::string team) {
    if (const std::optional<Outcome> refused =
            services_.manager.count_as_team(shared_from_this(), team)) {
        team_ = std::move(team);
        finish(*refused, std::string(kBusyLine));
        return;
    }
    team_ = std::move(team);
    begin_challenge();
}

void Connection::begin_challenge() {
    if (settings_.pow > 0 && entry_ != Entry::probe) {
        ask_proof_of_work();
    } else {
        send_prompt();
    }
}

void Connection::stop() {
    stopping_ = true;
    if (state_ == State::judging || state_ == State::closed) return;
    if (state_ == State::replying) {
        close();
        return;
    }
    finish(Outcome::stopped, "");
}

void Connection::stop_now() {
    stopping_ = true;
    if (state_ == State::judging && sandbox_) {
        sandbox_->kill(Outcome::stopped);
        return;
    }
    if (state_ != State::closed) close();
}

// The timer of the state the connection is in; a later arm replaces it,
// even when its expiry has already fired.
void Connection::arm(std::chrono::milliseconds limit, void (Connection::*expired)()) {
    timer_.arm(limit, [self = shared_from_this(), expired] { ((*self).*expired)(); });
}

void Connection::ask_proof_of_work() {
    state_ = State::proof_of_work;
    pow_ = ProofOfWork::failed;
    const std::optional<std::string> challenge = proof_of_work::make_challenge(settings_.pow);
    if (!challenge) {
        detail_ = "no randomness for the proof of work";
        finish(Outcome::sandbox_error, std::string(kBusyLine));
        return;
    }
    pow_challenge_ = *challenge;
    arm(settings_.pow_timeout, &Connection::proof_of_work_expired);
    ask(proof_of_work_request(settings_.pow, pow_challenge_), &Connection::read_answer);
}

void Connection::read_answer() { when_readable(&Connection::take_answer); }

// Waits, holding no buffer, until the player has sent something (or left)
// while the connection stays in the state it is in, then calls `then`.
void Connection::when_readable(void (Connection::*then)()) {
    const State waiting = state_;
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this(), waiting, then](const asio::error_code& error) {
                           if (self->state_ != waiting) return;
                           if (error) {
                               self->finish(Outcome::closed_early, "");
                               return;
                           }
                           ((*self).*then)();
                       });
}

// Takes the answer line through its line end and not a byte more: what
// follows it is the start of the message. Bytes before the line end are
// the answer's, so they may be taken as they come.
void Connection::take_answer() {
    bool whole = false;
    const Input input = take_line(proof_of_work::kMaxSolution + 2, answer_, whole);
    switch (input) {
        case Input::waiting:
            read_answer();
            return;
        case Input::closed:
            finish(answer_.empty() ? Outcome::closed_early : Outcome::pow_failed,
                   answer_.empty() ? "" : std::string(kProofOfWorkRefused));
            return;
        case Input::refused:
            return;
        case Input::taken:
            break;
    }
    if (!whole) {
        if (answer_.size() > proof_of_work::kMaxSolution + 1) {
            finish(Outcome::pow_failed, std::string(kProofOfWorkRefused));
        } else {
            read_answer();
        }
        return;
    }
    answer_.pop_back();
    if (!answer_.empty() && answer_.back() == '\r') answer_.pop_back();
    if (!proof_of_work::verify(pow_challenge_, answer_)) {
        finish(Outcome::pow_failed, std::string(kProofOfWorkRefused));
        return;
    }
    pow_ = ProofOfWork::passed;
    send_prompt();
}

void Connection::send_prompt() {
    state_ = State::prompt;
    // The idle limit runs once, from the prompt to the message.
    arm(settings_.idle, &Connection::idle_expired);
    asio::async_write(socket_, asio::buffer(challenge::kPrompt),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t sent) {
                          self->sent_ += sent;
                          if (self->state_ != State::prompt) return;
                          if (error) {
                              self->finish(Outcome::closed_early, "");
                              return;
                          }
                          self->services_.metrics.observe_prompt(seconds_since(self->accepted_));
                          self->spoke();
                          self->read_message();
                      });
}

// The service's first words went out whole: the ticket's request with
// tickets, else the proof of work's request, else the prompt.
void Connection::spoke() {
    if (spoke_) return;
    spoke_ = true;
    services_.metrics.observe_prompt_from_handshake(seconds_since(handshake_));
}

// One read, as the challenge makes: whatever it brings is the message.
void Connection::read_message() {
    state_ = State::message;
    when_readable(&Connection::take_message);
}

void Connection::take_message() {
    const Input input = take_input(challenge::kReadSize, message_,
                                   [&](std::string_view seen) -> std::optional<std::size_t> {
                                       if (!heard_ && refused_unnamed_header(seen))
                                           return std::nullopt;
                                       return seen.size();
                                   });
    switch (input) {
        case Input::waiting:
            read_message();
            return;
        case Input::closed:
            finish(Outcome::closed_early, "");
            return;
        case Input::refused:
            return;
        case Input::taken:
            wait_for_sandbox();
            return;
    }
}

void Connection::wait_for_sandbox() {
    state_ = State::queued;
    queued_ = Clock::now();
    // The one retry may wait for a new spawner.
    const auto ask = retried_ ? &SandboxPool::request_again : &SandboxPool::request;
    const bool asked = (services_.pool.*ask)(
        turn_key(peer_.key, team_),
        [weak = weak_from_this()](std::shared_ptr<Sandbox> sandbox) {
            const auto self = weak.lock();
            // The connection is gone: the sandbox, dropped here, is ended.
            if (!self) return;
            self->place_ = 0;
            self->wait_ms_ = milliseconds_since(self->queued_);
            if (!sandbox) {
                self->finish(self->stopping_ ? Outcome::stopped : Outcome::sandbox_error,
                             std::string(kBusyLine));
                return;
            }
            self->judge(std::move(sandbox));
        },
        place_);
    if (!asked) {
        wait_ms_ = 0;
        finish(services_.pool.broken() ? Outcome::sandbox_error : Outcome::busy,
               std::string(kBusyLine));
        return;
    }
    if (state_ == State::queued) arm(settings_.queue_wait, &Connection::queue_expired);
}

void Connection::judge(std::shared_ptr<Sandbox> sandbox) {
    state_ = State::judging;
    sandbox_ = std::move(sandbox);
    judged_ = Clock::now();
    arm(settings_.wall, &Connection::wall_expired);
    // With team flags the output waits for its verdict (the sandbox keeps
    // it, up to its cap, for the judgement).
    const bool held = services_.tickets.team_flags() && !team_.empty();
    sandbox_->judge(
        message_,
        [self = shared_from_this(), held](std::string_view bytes) {
            if (!held) self->send(bytes);
        },
        [self = shared_from_this(), held](const Verdict& verdict) {
            self->judge_ms_ = milliseconds_since(self->judged_);
            self->services_.metrics.observe_judgement(seconds_since(self->judged_));
            self->sandbox_.reset();
            self->detail_ = verdict.detail;
            // A sandbox that failed before it wrote anything never judged
            // the message: it goes to another once, and then the player is
            // told rather than left with a bare close. So is a player whose
            // spawner went during the judgement, unless the flag went out.
            const bool failed = verdict.ending == Outcome::sandbox_error;
            // While the service stops, the spawner goes as part of the stop.
            if (failed && verdict.spawner_lost && self->stopping_) {
                self->finish(Outcome::stopped, "");
                return;
            }
            const bool unjudged = failed && verdict.reply.empty();
            if (unjudged && !self->retried_ && !self->stopping_) {
                self->retried_ = true;
                self->wait_for_sandbox();
                return;
            }
            const bool tell_busy = unjudged || (failed && verdict.spawner_lost);
            std::string last = held ? self->held_reply(verdict) : "";
            if (tell_busy) last += kBusyLine;
            self->finish(verdict.ending, last);
        });
}

std::string Connection::held_reply(const Verdict& verdict) {
    Tickets::Reply reply = services_.tickets.reply_for(verdict.ending, verdict.reply, team_);
    if (reply.withheld) {
        detail_ += std::string(detail_.empty() ? "" : "; ") +
                   "the reply held a base flag and was withheld";
        services_.metrics.count_reply_withheld();
    } else if (verdict.ending == Outcome::solved) {
        services_.metrics.count_team_flag();
    }
    return std::move(reply.bytes);
}

void Connection::finish(Ending ending, std::string_view bytes) {
    if (state_ == State::replying || state_ == State::closed) return;
    if (ending.outcome == Outcome::pow_failed) services_.manager.note_pow_failure(peer_.key);
    if (ending.outcome == Outcome::ticket_refused) services_.manager.note_ticket_failure(peer_.key);
    if (place_ != 0) {
        services_.pool.cancel(place_);
        place_ = 0;
    }
    // A read or a prompt the player never takes gives way to the last
    // words; a reply on its way does not.
    if (state_ == State::proxy_header || state_ == State::ticket ||
        state_ == State::proof_of_work || state_ == State::prompt || state_ == State::message) {
        asio::error_code ignored;
        socket_.cancel(ignored);
        writing_ = false;
    }
    state_ = State::replying;
    ending_ = ending;
    arm(settings_.send, &Connection::send_expired);
    send(bytes);
}

void Connection::send(std::string_view bytes) {
    pending_.append(bytes);
    pump();
}

// Writes what is pending, one write at a time; once all is out and the
// connection is ending, drains.
void Connection::pump() {
    if (writing_) return;
    if (pending_.empty()) {
        if (state_ == State::replying) {
            ended_ = Clock::now();
            drain();
        }
        return;
    }
    writing_ = true;
    outgoing_ = std::move(pending_);
    pending_.clear();
    asio::async_write(socket_, asio::buffer(outgoing_),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t sent) {
                          self->sent_ += sent;
                          self->writing_ = false;
                          if (self->state_ == State::closed) return;
                          if (error) {
                              // The player has gone: the rest of the reply
                              // has nowhere to go.
                              self->pending_.clear();
                              self->peer_gone_ = true;
                              if (self->state_ == State::replying) self->close();
                              return;
                          }
                          self->pump();
                      });
}

// The player may have sent more than the one read took: closing with those
// bytes unread would reset the connection and could destroy the reply on
// its way. So the sending side is shut first, and the rest read and
// dropped until the player closes or the drain time is up.
void Connection::drain() {
    if (peer_gone_) {
        close();
        return;
    }
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (stopping_) {
        close();
        return;
    }
    // Once, from the reply's end: a player that keeps sending must not
    // keep the connection.
    arm(settings_.drain, &Connection::close);
    drop_input();
}

void Connection::drop_input() {
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](
                                                             const asio::error_code& error) {
        if (self->state_ != State::replying) return;
        char buffer[challenge::kReadSize];
        const ssize_t got =
            error ? -1 : recv(self->socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            self->close();
            return;
        }
        self->drop_input();
    });
}

void Connection::close() {
    if (state_ == State::closed) return;
    if (ended_ == Clock::time_point{}) ended_ = Clock::now();
    state_ = State::closed;
    timer_.cancel();
    if (place_ != 0) services_.pool.cancel(place_);
    if (sandbox_) sandbox_->kill(Outcome::stopped);
    asio::error_code ignored;
    socket_.close(ignored);
    log_line();
    services_.manager.remove(shared_from_this());
}

void Connection::log_line() {
    logged_ = true;
    // Ended with no outcome: the service stopped it. A flag that could not
    // be written to the player is no solve.
    Ending ending = ending_.value_or(Outcome::stopped);
    if (ending == Outcome::solved && peer_gone_) ending = Outcome::closed_early;
    if (ended_ == Clock::time_point{}) ended_ = Clock::now();
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - accepted_).count();
    std::string line = "time=" + utc_now() + " peer=" + peer_.text + " outcome=" + text(ending) +
                       " duration_ms=" + std::to_string(duration) +
                       " sent=" + std::to_string(sent_) + " pow=" + std::string(text(pow_));
    // The team only from an accepted ticket; a refused one's claim is the
    // sender's text, escaped, and never the team.
    if (!team_.empty()) line += " team=" + team_;
    if (ticket_refusal_) {
        line += " reason=" + std::string(text(*ticket_refusal_));
        if (!claimed_.empty()) line += " claimed=" + logfmt_value(claimed_);
    }
    if (wait_ms_ >= 0) line += " wait_ms=" + std::to_string(wait_ms_);
    if (judge_ms_ >= 0) line += " judge_ms=" + std::to_string(judge_ms_);
    line += " listener=" + std::string(text(entry_));
    if (!detail_.empty()) line += " detail=" + logfmt_value(detail_);
    // A named player refused after the header is counted with the refusals
    // at the accept, so that one peer's loop cannot fill the log.
    const bool refusal =
        ending == Outcome::refused_per_peer || ending == Outcome::refused_pow_failures ||
        ending == Outcome::refused_ticket_failures || ending == Outcome::refused_per_team;
    if (!refusal || services_.refusals.first(peer_.key, ending.outcome))
        services_.log.write(std::move(line));
    services_.metrics.count(entry_, ending);
}

bool Connection::refused_unnamed_header(std::string_view first) {
    if (header_ == Header::proxy || !starts_with_proxy_signature(first)) return false;
    detail_ = "a PROXY header from a source not named by --proxy-from";
    finish(Outcome::proxy_refused, "");
    return true;
}

void Connection::header_expired() {
    detail_ = "no PROXY header within --idle";
    finish(Outcome::proxy_refused, "");
}

void Connection::ticket_expired() {
    refuse_ticket(TicketRefusal::late, ticket_too_late(settings_.ticket_timeout));
}

void Connection::proof_of_work_expired() {
    finish(Outcome::pow_timeout, proof_of_work_too_slow(settings_.pow_timeout));
}

void Connection::idle_expired() { finish(Outcome::idle, ""); }

void Connection::queue_expired() {
    wait_ms_ = milliseconds_since(queued_);
    finish(Outcome::busy, std::string(kBusyLine));
}

void Connection::wall_expired() {
    if (sandbox_) sandbox_->kill(Outcome::wall);
}

void Connection::send_expired() { close(); }

}  // namespace server
