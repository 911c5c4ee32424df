/*
 * Turns addresses into log text and counting keys, and matches them against configured prefixes.
 * Prefix work is done bit by bit on the address's bytes in network order, so IPv4 and IPv6 share
 * the same loops. parse_prefix checks a prefix once, and inside() relies on its length never
 * exceeding the family's bits.
 */
#include "server/listener/peer.h"

#include <cassert>
#include <charconv>

namespace server {
namespace {

// The address's bytes in network order, 4 or 16 of them.
std::vector<unsigned char> bytes_of(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// Bit 0 is the top bit of the first byte: bit 10 is in byte 1 under the mask 0x20.
bool bit_set(const std::vector<unsigned char>& bytes, std::size_t bit) {
    return (bytes[bit / 8] & (0x80U >> (bit % 8))) != 0;
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // This conversion throws for an address that is not mapped, hence the test before it.
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

Peer describe(const asio::ip::tcp::endpoint& endpoint, unsigned ipv6_prefix) {
    assert(ipv6_prefix >= 1 && ipv6_prefix <= 128);
    const asio::ip::address address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v4()) return {address.to_string() + ":" + port, address.to_string()};
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    // Clears the bits past the prefix so that all addresses within it share one key; a prefix of
    // 64 zeroes bytes 8 to 15.
    for (std::size_t bit = ipv6_prefix; bit < 128; ++bit) {
        bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80U >> (bit % 8)));
    }
    std::string text = "[";
    text += address.to_string();
    text += "]:";
    text += port;
    return {text, asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(ipv6_prefix)};
}

std::optional<Prefix> parse_prefix(std::string_view text, std::string& why) {
    const std::size_t slash = text.find('/');
    const std::string address_text(text.substr(0, slash));
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(address_text, error);
    // make_address accepts a scope after '%', but inside() compares only address bytes and would
    // ignore it.
    if (error || address_text.find('%') != std::string::npos) {
        why = "not an IPv4 or IPv6 address or prefix: " + std::string(text);
        return std::nullopt;
    }
    const unsigned most = address.is_v4() ? 32 : 128;
    unsigned length = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, failed] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        // The end check refuses trailing characters, as in "/8x"; from_chars itself refuses a sign
        // or a space.
        if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size() ||
            length > most) {
            why = "a prefix length from 0 to " + std::to_string(most) +
                  " must follow the slash: " + std::string(text);
            return std::nullopt;
        }
    }
    const std::vector<unsigned char> bytes = bytes_of(address);
    for (std::size_t bit = length; bit < most; ++bit) {
        if (bit_set(bytes, bit)) {
            why = "bits set past the prefix length: " + std::string(text);
            return std::nullopt;
        }
    }
    return Prefix{address, length};
}

bool inside(const asio::ip::address& address, const std::vector<Prefix>& prefixes) {
    const asio::ip::address plain = unmapped(address);
    const std::vector<unsigned char> bytes = bytes_of(plain);
    for (const Prefix& prefix : prefixes) {
        // The address was unmapped but the prefixes are not, so an IPv4-mapped address never
        // matches an IPv6 prefix.
        if (prefix.address.is_v4() != plain.is_v4()) continue;
        const std::vector<unsigned char> wanted = bytes_of(prefix.address);
        bool same = true;
        // A length of 0 compares nothing and so matches every address of its family.
        for (std::size_t bit = 0; bit < prefix.length && same; ++bit) {
            same = bit_set(bytes, bit) == bit_set(wanted, bit);
        }
        if (same) return true;
    }
    return false;
}

}  // namespace server
