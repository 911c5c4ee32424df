#include "server/listener/peer.h"

#include <cassert>

namespace server {

Peer describe(const asio::ip::tcp::endpoint& endpoint, unsigned ipv6_prefix) {
    assert(ipv6_prefix >= 1 && ipv6_prefix <= 128);
    const asio::ip::address address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v4()) return {address.to_string() + ":" + port, address.to_string()};
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    for (std::size_t bit = ipv6_prefix; bit < 128; ++bit) {
        bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80U >> (bit % 8)));
    }
    std::string text = "[";
    text += address.to_string();
    text += "]:";
    text += port;
    return {text, asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(ipv6_prefix)};
}

}  // namespace server
