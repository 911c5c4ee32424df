// Holds every open connection, counts them per peer, and stops them all in
// one place.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/listener/connection.h"

namespace server {

class ConnectionManager {
public:
    // Whether one more connection from `key` fits under `per_peer`.
    bool peer_has_room(const std::string& key, std::size_t per_peer) const;
    std::size_t size() const { return connections_.size(); }

    // Starts `connection`, counted under its peer's key unless that is empty
    // (the probes' listener, which has no per-peer cap).
    void start(const std::shared_ptr<Connection>& connection);
    // Called by a connection once it has closed.
    void remove(const std::shared_ptr<Connection>& connection);

    // Ends every connection that is not being judged; `empty` is called once
    // none is left.
    void stop(std::function<void()> empty);
    // Ends the judged ones too.
    void stop_now();

private:
    std::set<std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::size_t> per_peer_;
    std::function<void()> empty_;
};

}  // namespace server
