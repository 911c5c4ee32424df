// Who a connection comes from: its address as logged, and the key the
// per-peer cap counts by; and the sources trusted to say who it comes from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace server {

struct Peer {
    std::string text;  // "127.0.0.2:38871", "[2001:db8::1]:5555"
    std::string key;   // "127.0.0.2", "2001:db8::/64"
};

// A team's key (its ticket accepted), where its connections are counted
// and its messages take turns in place of its peer's: "team " and the team
// id, which no peer's key can be (they hold no space).
inline std::string team_key(std::string_view team) { return "team " + std::string(team); }
// Where a message takes its turns: its team's key once the connection's
// ticket is accepted (`team` not empty), else its peer's.
inline std::string turn_key(const std::string& peer_key, std::string_view team) {
    return team.empty() ? peer_key : team_key(team);
}

// An IPv4 peer is counted by its address; an IPv6 peer by its first
// `ipv6_prefix` bits (1 to 128), since one home or one team usually gets a
// whole /64 and can pick any address in it.
Peer describe(const asio::ip::tcp::endpoint& endpoint, unsigned ipv6_prefix);

// An address and how many of its leading bits count: "10.0.0.0/8",
// "2001:db8::/32"; a bare address is its whole length.
struct Prefix {
    asio::ip::address address;
    unsigned length = 0;
};

// The prefix `text` names, or none with `why` set: not an address, a length
// out of range, or bits set past the length (likely a typo).
std::optional<Prefix> parse_prefix(std::string_view text, std::string& why);

// An IPv4-mapped IPv6 address (::ffff:192.0.2.7, as a dual-stack balancer
// may name an IPv4 player) as the IPv4 address it maps; any other as it is.
asio::ip::address unmapped(const asio::ip::address& address);

// Whether `address` is inside any of `prefixes`; an IPv4-mapped IPv6
// address counts as the IPv4 address it maps.
bool inside(const asio::ip::address& address, const std::vector<Prefix>& prefixes);

}  // namespace server
