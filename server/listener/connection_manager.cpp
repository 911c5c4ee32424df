/*
 * Keeps the table of open connections, the tally per key that caps them, and the record of failed
 * proofs of work. A connection enters through start, may move to another key in count_under, and
 * leaves through remove, which its own close calls. Tallies follow the key stored in the table,
 * not the connection's peer, which may have changed since. Failure records are separate and
 * outlast the connections that caused them.
 */
#include "server/listener/connection_manager.h"

#include <cassert>
#include <vector>

namespace server {

std::optional<Outcome> ConnectionManager::refusal(const std::string& key,
                                                  std::size_t per_peer) const {
    const auto found = per_peer_.find(key);
    // The connection asking is not yet counted under this key: with per_peer at 32, the 32nd
    // passes and the 33rd is refused.
    if (found != per_peer_.end() && found->second >= per_peer) return Outcome::refused_per_peer;
    if (pow_barred(key)) return Outcome::refused_pow_failures;
    return std::nullopt;
}

void ConnectionManager::count(const std::string& key) {
    if (!key.empty()) ++per_peer_[key];
}

void ConnectionManager::uncount(const std::string& key) {
    if (key.empty()) return;
    const auto found = per_peer_.find(key);
    assert(found != per_peer_.end() && found->second > 0);
    if (--found->second == 0) per_peer_.erase(found);
}

void ConnectionManager::start(const std::shared_ptr<Connection>& connection) {
    // Entered before it runs, since count_under and remove take a connection not found here as
    // already gone.
    connections_.emplace(connection, connection->peer().key);
    count(connection->peer().key);
    if (connection->entry() == Entry::probe) ++probes_;
    connection->start();
}

std::optional<Outcome> ConnectionManager::count_under(const std::shared_ptr<Connection>& connection,
                                                      const std::string& key,
                                                      std::size_t per_peer) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return Outcome::stopped;
    // A balancer's own check keeps the empty key it started with, so it passes here uncounted.
    if (found->second == key) return std::nullopt;
    if (std::optional<Outcome> refused = refusal(key, per_peer)) return refused;
    uncount(found->second);
    found->second = key;
    count(key);
    return std::nullopt;
}

void ConnectionManager::remove(const std::shared_ptr<Connection>& connection) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    uncount(found->second);
    if (connection->entry() == Entry::probe) --probes_;
    connections_.erase(found);
    // Emptied before the call, so the callback runs once although stop tests it too.
    if (connections_.empty() && empty_) std::exchange(empty_, nullptr)();
}

// A copy: stopping removes connections from the map.
std::vector<std::shared_ptr<Connection>> ConnectionManager::all() const {
    std::vector<std::shared_ptr<Connection>> copy;
    copy.reserve(connections_.size());
    for (const auto& entry : connections_) copy.push_back(entry.first);
    return copy;
}

void ConnectionManager::stop(std::function<void()> empty) {
    empty_ = std::move(empty);
    // A connection may close and remove itself within this loop, so the last one can already have
    // run the callback.
    for (const auto& connection : all()) connection->stop();
    if (connections_.empty() && empty_) std::exchange(empty_, nullptr)();
}

void ConnectionManager::stop_now() {
    for (const auto& connection : all()) connection->stop_now();
}

void ConnectionManager::note_pow_failure(const std::string& key) {
    if (key.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // Peers that stopped failing are forgotten, so that a crowd of
    // addresses cannot grow the table without bound.
    if (pow_failures_.size() >= 65536) {
        std::erase_if(pow_failures_, [now](const auto& entry) {
            return now - entry.second.since > kPowFailureWindow && now >= entry.second.barred_until;
        });
    }
    PowFailures& failures = pow_failures_[key];
    // The window is fixed from its first failure: after failures at 0 s and 50 s, one at 61 s
    // starts again at one.
    if (now - failures.since > kPowFailureWindow) {
        failures.count = 0;
        failures.since = now;
    }
    if (++failures.count >= kPowFailuresToBar) {
        // Starting over means a further bar takes another full set of failures.
        failures.count = 0;
        failures.barred_until = now + kPowBar;
    }
}

bool ConnectionManager::pow_barred(const std::string& key) const {
    const auto found = pow_failures_.find(key);
    return found != pow_failures_.end() &&
           std::chrono::steady_clock::now() < found->second.barred_until;
}

}  // namespace server
