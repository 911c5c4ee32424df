// Holds every open connection, counts them per peer, and stops them all in
// one place.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/listener/connection.h"
#include "server/listener/labels.h"

namespace server {

inline constexpr unsigned kPowFailuresToBar = 8;
inline constexpr std::chrono::seconds kPowFailureWindow{60};
inline constexpr std::chrono::seconds kPowBar{30};

// Wrong answers by peer (to the proof of work; wrong tickets): a peer that
// gives kPowFailuresToBar of them within kPowFailureWindow is barred for
// kPowBar. Peers that stopped failing are forgotten as their time runs
// out, oldest first, so that the cost of a failure does not grow with the
// peers.
class FailureBar {
public:
    using Clock = std::chrono::steady_clock;
    void note(const std::string& key, Clock::time_point now);
    // Whether `key` is barred at `now` (never the empty key of the probes).
    bool barred(const std::string& key, Clock::time_point now) const;
    // Peers whose failures are still remembered.
    std::size_t peers() const { return failures_.size(); }

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point since;
        Clock::time_point barred_until;
        // Nothing of it counts any more from then on.
        Clock::time_point forgotten() const {
            return std::max(since + kPowFailureWindow, barred_until);
        }
    };
    void forget(Clock::time_point now);

    std::unordered_map<std::string, Failures> failures_;
    // When to look at a peer's failures again, in the order they came: each
    // change of a peer's `forgotten()` puts it here with now plus the
    // window, which is never before its `forgotten()` and never before an
    // earlier one's.
    std::deque<std::pair<Clock::time_point, std::string>> expiries_;
};

// Probes open at once: the kubelet's need one or two. Past it, the busy
// line at once, so that a flood of probes cannot take the players' room.
inline constexpr std::size_t kMostProbes = 16;

// Who is let in is decided here alone: at the accept for every connection
// (the caps on connections and probes, a broken pool, and for a player the
// socket names the per-peer cap and the proof-of-work bar), and once a
// balancer's PROXY header names the player, for that player.
class ConnectionManager {
public:
    struct Caps {
        std::size_t connections = 4096;
        std::size_t per_peer = 32;
        std::size_t per_team = 8;
    };
    ConnectionManager() = default;
    explicit ConnectionManager(Caps caps) : caps_(caps) {}

    // How a connection just accepted is let in.
    struct Arrival {
        std::string key;  // the peer's, as its socket names it
        Entry entry = Entry::players;
        bool named_later = false;  // a balancer's: its PROXY header names the player
        bool pool_broken = false;
    };
    // Why it is refused at once; none when it is served.
    std::optional<Outcome> refusal_at_accept(const Arrival& arrival) const;

    using Clock = std::chrono::steady_clock;
    // A wrong answer to the proof of work from `key`, barred as FailureBar
    // says: each check costs the listener a fraction of a millisecond, and
    // a crowd of wrong answers would take the prompts' time.
    void note_pow_failure(const std::string& key, Clock::time_point now = Clock::now()) {
        pow_failures_.note(key, now);
    }
    bool pow_barred(const std::string& key, Clock::time_point now = Clock::now()) const {
        return pow_failures_.barred(key, now);
    }
    std::size_t pow_peers() const { return pow_failures_.peers(); }
    // A refused ticket from `key`, barred the same way and apart: a flood
    // of garbage tickets is then refused at the accept, at no cost.
    void note_ticket_failure(const std::string& key, Clock::time_point now = Clock::now()) {
        ticket_failures_.note(key, now);
    }
    bool ticket_barred(const std::string& key, Clock::time_point now = Clock::now()) const {
        return ticket_failures_.barred(key, now);
    }
    std::size_t size() const { return connections_.size(); }
    // The probes' connections among them.
    std::size_t probes() const { return probes_; }

    // Starts `connection`, counted under its peer's key unless that is empty
    // (the probes' listener, which has no per-peer cap, and a balancer's
    // connection before its PROXY header names the player).
    void start(const std::shared_ptr<Connection>& connection);
    // `connection` turns out to come from `key` (a PROXY header said so):
    // counted under it from now on, unless the peer's caps refuse it, in
    // which case the refusal is returned and nothing changes.
    std::optional<Outcome> count_under(const std::shared_ptr<Connection>& connection,
                                       const std::string& key);
    // `connection`'s ticket named `team`: counted under the team from now
    // on, and no longer under its peer, unless the team is at --per-team,
    // in which case the refusal is returned and nothing changes.
    std::optional<Outcome> count_as_team(const std::shared_ptr<Connection>& connection,
                                         const std::string& team);
    // Called by a connection once it has closed.
    void remove(const std::shared_ptr<Connection>& connection);

    // Ends every connection that is not being judged; `empty` is called once
    // none is left.
    void stop(std::function<void()> empty);
    // Ends the judged ones too.
    void stop_now();

private:
    // Why one more connection from `key` may not be served: past the
    // per-peer cap, or barred for wrong answers to the proof of work or
    // wrong tickets.
    std::optional<Outcome> refusal(const std::string& key) const;
    void count(const std::string& key);
    void uncount(const std::string& key);
    std::vector<std::shared_ptr<Connection>> all() const;

    // Moves `connection` (found) from the key it is counted under to `key`.
    void recount(std::map<std::shared_ptr<Connection>, std::string>::iterator found,
                 const std::string& key);

    // Each connection and the key it is counted under (empty: none): its
    // peer's, or once its ticket is accepted its team's (team_key).
    Caps caps_;
    std::map<std::shared_ptr<Connection>, std::string> connections_;
    std::map<std::string, std::size_t> counted_;
    std::size_t probes_ = 0;
    FailureBar pow_failures_;
    FailureBar ticket_failures_;
    std::function<void()> empty_;
};

}  // namespace server
