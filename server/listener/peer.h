// Who a connection comes from: its address as logged, and the key the
// per-peer cap counts by.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

namespace server {

struct Peer {
    std::string text;  // "127.0.0.2:38871", "[2001:db8::1]:5555"
    std::string key;   // "127.0.0.2", "2001:db8::/64"
};

// An IPv4 peer is counted by its address; an IPv6 peer by its first
// `ipv6_prefix` bits (1 to 128), since one home or one team usually gets a
// whole /64 and can pick any address in it.
Peer describe(const asio::ip::tcp::endpoint& endpoint, unsigned ipv6_prefix);

}  // namespace server
