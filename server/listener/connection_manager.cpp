#include "server/listener/connection_manager.h"

#include <cassert>
#include <vector>

namespace server {

bool ConnectionManager::peer_has_room(const std::string& key, std::size_t per_peer) const {
    const auto found = per_peer_.find(key);
    return found == per_peer_.end() || found->second < per_peer;
}

void ConnectionManager::start(const std::shared_ptr<Connection>& connection) {
    connections_.insert(connection);
    if (!connection->peer().key.empty()) ++per_peer_[connection->peer().key];
    if (connection->entry() == Entry::probe) ++probes_;
    connection->start();
}

void ConnectionManager::remove(const std::shared_ptr<Connection>& connection) {
    if (connections_.erase(connection) == 0) return;
    if (connection->entry() == Entry::probe) --probes_;
    if (!connection->peer().key.empty()) {
        const auto found = per_peer_.find(connection->peer().key);
        assert(found != per_peer_.end() && found->second > 0);
        if (--found->second == 0) per_peer_.erase(found);
    }
    if (connections_.empty() && empty_) std::exchange(empty_, nullptr)();
}

void ConnectionManager::stop(std::function<void()> empty) {
    empty_ = std::move(empty);
    // A copy: stopping removes connections from the set.
    const std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
    for (const auto& connection : all) connection->stop();
    if (connections_.empty() && empty_) std::exchange(empty_, nullptr)();
}

void ConnectionManager::stop_now() {
    const std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
    for (const auto& connection : all) connection->stop_now();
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
    if (now - failures.since > kPowFailureWindow) {
        failures.count = 0;
        failures.since = now;
    }
    if (++failures.count >= kPowFailuresToBar) {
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
