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
    connection->start();
}

void ConnectionManager::remove(const std::shared_ptr<Connection>& connection) {
    if (connections_.erase(connection) == 0) return;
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

}  // namespace server
