// What the kernel knows of the listener's sockets and the service does not
// see itself (Linux): when an accepted connection's handshake completed,
// how full a listening socket's accept queue is, and how many connections
// the network namespace's listening sockets lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// How long ago the last ACK from the peer reached the connected socket
// `fd` (TCP_INFO's tcpi_last_ack_recv; jiffy-grained). Read at accept,
// before the service has sent a byte, it is the time since the handshake's
// final ACK, or since a later segment when the peer has sent data already:
// the handshake completed at least this long ago. Nothing when the socket
// cannot tell.
std::optional<std::chrono::milliseconds> since_last_ack(int fd);

struct AcceptQueue {
    // Connections done with their handshake that wait for accept().
    std::uint32_t depth = 0;
    // The most it holds: the listen backlog, capped by net.core.somaxconn.
    std::uint32_t limit = 0;
};

// The accept queue of the listening TCP socket `fd` (TCP_INFO's
// tcpi_unacked and tcpi_sacked, which mean this on a listening socket).
// Nothing when `fd` is no listening TCP socket.
std::optional<AcceptQueue> accept_queue(int fd);

// Counters of the whole network namespace, not of one socket.
struct ListenCounters {
    // SYNs and handshakes' last ACKs dropped because an accept queue was
    // full.
    std::uint64_t overflows = 0;
    // Connections dropped at a listening socket for any reason, those
    // among them.
    std::uint64_t drops = 0;
};

// TcpExt's ListenOverflows and ListenDrops from the text of
// /proc/net/netstat (a line of names, then a line of values). Nothing when
// the text holds no such pair of lines or either counter.
std::optional<ListenCounters> parse_listen_counters(std::string_view netstat);

// The same, read from `fd`, /proc/net/netstat opened earlier (the confined
// listener may no longer open it), from its start on every call.
std::optional<ListenCounters> read_listen_counters(int fd);

}  // namespace server
