// The PROXY protocol's header, versions 1 and 2, as a load balancer puts
// it before a player's first byte so that the service sees the player's
// address rather than the balancer's. A pure parser: no socket, no clock.
//
// Contract: `parse_proxy_header` is given every byte the connection has
// sent so far, from its first. It answers
//   - need_more: no header is complete yet, and every byte given belongs to
//     it (so the caller may take them all off the socket);
//   - refused: these bytes are no valid header, whatever follows; `why`
//     says so in a few words;
//   - parsed: the header is the first `length` bytes (what follows them is
//     the player's own), and `source` is the player's address, or none when
//     the header says to keep the socket's own (v1 UNKNOWN, v2 LOCAL, v2
//     PROXY with an unspecified family).
// It is strict: anything the protocol does not allow is refused, and a
// header longer than kMostProxyHeader is refused rather than buffered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace server {

// A v1 line with its CR LF, at the longest the protocol allows.
inline constexpr std::size_t kMostProxyV1 = 107;
// v2: 16 bytes and addresses, with room for balancers' TLVs.
inline constexpr std::size_t kMostProxyHeader = 4096;

inline constexpr std::string_view kProxyV1Signature = "PROXY ";
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

struct ProxyHeader {
    enum class Status { need_more, refused, parsed };
    Status status = Status::need_more;
    std::string why;
    std::size_t length = 0;
    std::optional<asio::ip::tcp::endpoint> source;
};

ProxyHeader parse_proxy_header(std::string_view seen);

// Whether a connection's first bytes begin with either version's signature:
// a header from a source that may not send one.
bool starts_with_proxy_signature(std::string_view first);

}  // namespace server
