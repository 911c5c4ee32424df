/*
 * Decides who may connect, and keeps the totals those decisions rest on. Each open connection is
 * stored with the key it is counted under, and counted_ holds the number of connections per
 * non-empty key, so the two must change together. A connection enters through start, may move to
 * another key through count_under or count_as_team, and leaves through remove, which also reports
 * the end of a stop. FailureBar keeps the wrong answers per key that refusal consults.
 */
#include "server/listener/connection_manager.h"

#include <cassert>
#include <vector>

namespace server {

std::optional<Outcome> ConnectionManager::refusal_at_accept(const Arrival& arrival) const {
    if (connections_.size() >= caps_.connections ||
        (arrival.entry == Entry::probe && probes_ >= kMostProbes))
        return Outcome::busy;
    // A balancer's own connection is not capped: the player it names is,
    // once its header says who.
    if (arrival.entry == Entry::players && !arrival.named_later) {
        if (std::optional<Outcome> refused = refusal(arrival.key)) return refused;
    }
    if (arrival.pool_broken) return Outcome::sandbox_error;
    return std::nullopt;
}

std::optional<Outcome> ConnectionManager::refusal(const std::string& key) const {
    const auto found = counted_.find(key);
    // The connection asked about is not counted under this key yet, hence >=: with a cap of 32,
    // the 32nd finds 31 and passes, the 33rd finds 32 and is refused.
    if (found != counted_.end() && found->second >= caps_.per_peer)
        return Outcome::refused_per_peer;
    if (pow_barred(key)) return Outcome::refused_pow_failures;
    if (ticket_barred(key)) return Outcome::refused_ticket_failures;
    return std::nullopt;
}

void ConnectionManager::count(const std::string& key) {
    if (!key.empty()) ++counted_[key];
}

void ConnectionManager::uncount(const std::string& key) {
    if (key.empty()) return;
    const auto found = counted_.find(key);
    assert(found != counted_.end() && found->second > 0);
    // Dropping a key at zero keeps the map no larger than the number of open connections.
    if (--found->second == 0) counted_.erase(found);
}

void ConnectionManager::start(const std::shared_ptr<Connection>& connection) {
    // Stored and counted before it runs, so that remove finds it even if it ends inside its own
    // start.
    connections_.emplace(connection, connection->peer().key);
    count(connection->peer().key);
    if (connection->entry() == Entry::probe) ++probes_;
    connection->start();
}

std::optional<Outcome> ConnectionManager::count_under(const std::shared_ptr<Connection>& connection,
                                                      const std::string& key) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return Outcome::stopped;
    // Already counted under this key: going on would weigh the connection against itself at the
    // cap.
    if (found->second == key) return std::nullopt;
    if (std::optional<Outcome> refused = refusal(key)) return refused;
    recount(found, key);
    return std::nullopt;
}

std::optional<Outcome> ConnectionManager::count_as_team(
    const std::shared_ptr<Connection>& connection, const std::string& team) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return Outcome::stopped;
    const std::string key = team_key(team);
    if (found->second == key) return std::nullopt;
    const auto counted = counted_.find(key);
    // Only the team's cap is asked here; the bars for wrong answers are not consulted for a team
    // key.
    if (counted != counted_.end() && counted->second >= caps_.per_team)
        return Outcome::refused_per_team;
    recount(found, key);
    return std::nullopt;
}

void ConnectionManager::recount(std::map<std::shared_ptr<Connection>, std::string>::iterator found,
                                const std::string& key) {
    // The old key must be uncounted before it is overwritten, as this entry is the only record of
    // it.
    uncount(found->second);
    found->second = key;
    count(key);
}

void ConnectionManager::remove(const std::shared_ptr<Connection>& connection) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    uncount(found->second);
    if (connection->entry() == Entry::probe) --probes_;
    connections_.erase(found);
    // Emptying empty_ before the call makes it run once, even when stop tests it again after its
    // loop.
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
    // Set before the loop, since a connection may remove itself while it is being stopped.
    empty_ = std::move(empty);
    for (const auto& connection : all()) connection->stop();
    if (connections_.empty() && empty_) std::exchange(empty_, nullptr)();
}

void ConnectionManager::stop_now() {
    for (const auto& connection : all()) connection->stop_now();
}

void FailureBar::note(const std::string& key, Clock::time_point now) {
    if (key.empty()) return;
    // Runs before the lookup below, as it may erase this very key's entry.
    forget(now);
    Failures& failures = failures_[key];
    const Clock::time_point forgotten = failures.forgotten();
    // The window is fixed, not sliding: with since at 100 s, a failure at 160 s still counts, one
    // at 161 s starts again at one.
    if (now - failures.since > kPowFailureWindow) {
        failures.count = 0;
        failures.since = now;
    }
    if (++failures.count >= kPowFailuresToBar) {
        failures.count = 0;
        failures.barred_until = now + kPowBar;
    }
    // Failures that leave the forgetting time unchanged add no entry. With since at 100 s, an
    // eighth failure at 110 s bars until 140 s, still within 160 s, so the first entry serves; at
    // 150 s it bars until 180 s and queues a look at 210 s. This relies on kPowBar not exceeding
    // kPowFailureWindow.
    if (failures.forgotten() != forgotten) expiries_.emplace_back(now + kPowFailureWindow, key);
}

void FailureBar::forget(Clock::time_point now) {
    while (!expiries_.empty() && expiries_.front().first <= now) {
        const auto found = failures_.find(expiries_.front().second);
        // A peer that failed again since is looked at again later.
        if (found != failures_.end() && found->second.forgotten() <= now) failures_.erase(found);
        expiries_.pop_front();
    }
}

bool FailureBar::barred(const std::string& key, Clock::time_point now) const {
    const auto found = failures_.find(key);
    return found != failures_.end() && now < found->second.barred_until;
}

}  // namespace server
