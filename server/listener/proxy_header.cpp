/*
 * Decides from the bytes received so far whether they form a PROXY header, could still become one,
 * or never can. parse_proxy_header picks the version by its signature and hands over to parse_v1
 * or parse_v2, which check size, then structure, then addresses. Nothing is remembered between
 * calls: the caller passes all the bytes again from the first, and each call starts afresh.
 */
#include "server/listener/proxy_header.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace server {
namespace {

using Status = ProxyHeader::Status;

// A default ProxyHeader already has the status need_more.
ProxyHeader need_more() { return {}; }

ProxyHeader refused(std::string why) { return {Status::refused, std::move(why), 0, std::nullopt}; }

ProxyHeader parsed(std::size_t length, std::optional<asio::ip::tcp::endpoint> source) {
    return {Status::parsed, "", length, source};
}

std::string too_long(std::size_t most) {
    return "a PROXY header over " + std::to_string(most) + " bytes";
}

// Whether `seen` could still grow into `signature` or already starts with it.
bool agrees_with(std::string_view seen, std::string_view signature) {
    const std::size_t common = std::min(seen.size(), signature.size());
    return seen.substr(0, common) == signature.substr(0, common);
}

std::vector<std::string_view> split_on_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        // When no space is left the count is huge and substr cuts it to the rest. Two spaces in a
        // row give an empty field, which the callers' checks then refuse.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

// A port as v1 writes it: decimal, no sign, no leading zero.
std::optional<unsigned short> port_from(std::string_view text) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check:
    // "70000" gets through here and fails there.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return {};
    unsigned value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return {};
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value > 65535) return {};
    return static_cast<unsigned short>(value);
}

// An address as v1 writes it for its family; inet_pton's forms alone (no
// scope, no leading zeros in IPv4).
std::optional<asio::ip::address> address_from(std::string_view text, bool v6) {
    // The asio parser would take a scope after '%', so it is ruled out first.
    if (text.empty() || text.find('%') != std::string_view::npos) return {};
    asio::error_code error;
    const std::string copy(text);
    if (v6) {
        const asio::ip::address_v6 address = asio::ip::make_address_v6(copy, error);
        if (error) return {};
        return asio::ip::address(address);
    }
    const asio::ip::address_v4 address = asio::ip::make_address_v4(copy, error);
    if (error) return {};
    return asio::ip::address(address);
}

ProxyHeader parse_v1(std::string_view seen) {
    const std::size_t end = seen.find('\n');
    if (end == std::string_view::npos) {
        // The LF has to fit within the limit too: 106 bytes without one may still be completed,
        // 107 may not.
        if (seen.size() >= kMostProxyV1) return refused(too_long(kMostProxyV1));
        return need_more();
    }
    if (end + 1 > kMostProxyV1) return refused(too_long(kMostProxyV1));
    // The end == 0 test keeps the index before it in range.
    if (end == 0 || seen[end - 1] != '\r') return refused("a v1 PROXY line without CR LF");
    const std::string_view line = seen.substr(0, end - 1);
    if (line.find('\r') != std::string_view::npos) return refused("a CR inside a v1 PROXY line");
    const std::vector<std::string_view> fields = split_on_spaces(line);
    const std::size_t length = end + 1;
    // Comes before the field count because whatever follows UNKNOWN is ignored, however many
    // fields it makes.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") return parsed(length, std::nullopt);
    if (fields.size() < 2 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
        return refused("a v1 PROXY line of an unknown protocol");
    }
    // Six with the signature word and the protocol: then two addresses and two ports.
    if (fields.size() != 6) return refused("a v1 PROXY line without its four fields");
    const bool v6 = fields[1] == "TCP6";
    const std::optional<asio::ip::address> source = address_from(fields[2], v6);
    // The destination is parsed only to refuse a malformed line; the result carries the source
    // alone.
    const std::optional<asio::ip::address> destination = address_from(fields[3], v6);
    const std::optional<unsigned short> source_port = port_from(fields[4]);
    const std::optional<unsigned short> destination_port = port_from(fields[5]);
    if (!source || !destination) return refused("a v1 PROXY line with a malformed address");
    if (!source_port || !destination_port) return refused("a v1 PROXY line with a malformed port");
    return parsed(length, asio::ip::tcp::endpoint(*source, *source_port));
}

// The caller must make sure that at + 1 is within `bytes`. The casts keep a byte above 0x7F from
// turning negative where char is signed: 0x01 0xBB gives 256 + 187 = 443.
std::uint16_t big_endian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// The TLVs after the addresses must fill the rest exactly: type, 16-bit
// length, value; their contents are not ours to read.
bool tlvs_fit(std::string_view tlvs) {
    // Each pass removes at least the three bytes of type and length, so the loop ends. A length of
    // 2 removes five bytes.
    while (!tlvs.empty()) {
        if (tlvs.size() < 3) return false;
        const std::size_t value = big_endian16(tlvs, 1);
        if (tlvs.size() < 3 + value) return false;
        tlvs.remove_prefix(3 + value);
    }
    return true;
}

// The 12-byte signature, a command byte, a family byte and a 16-bit length.
constexpr std::size_t kV2Fixed = 16;
// Version and command share one byte, so comparing it whole checks both.
constexpr unsigned char kV2Local = 0x20;
constexpr unsigned char kV2Proxy = 0x21;
constexpr unsigned char kTcpOverIpv4 = 0x11;
// Equal to kV2Proxy, but compared with a different byte of the header.
constexpr unsigned char kTcpOverIpv6 = 0x21;
constexpr unsigned char kUnspecified = 0x00;
constexpr std::size_t kIpv4Addresses = 12;  // two addresses, two ports
// Two addresses of 16 bytes and two ports of 2.
constexpr std::size_t kIpv6Addresses = 36;

ProxyHeader parse_v2(std::string_view seen) {
    if (seen.size() < kV2Fixed) return need_more();
    const auto command = static_cast<unsigned char>(seen[12]);
    const auto family = static_cast<unsigned char>(seen[13]);
    const std::size_t length = kV2Fixed + big_endian16(seen, 14);
    if (command != kV2Local && command != kV2Proxy) {
        return refused("a v2 PROXY header of an unknown version or command");
    }
    // Tested before waiting for the body, so a header announcing 5000 bytes is refused as soon as
    // its first 16 are in, rather than buffered up to the limit.
    if (length > kMostProxyHeader) return refused(too_long(kMostProxyHeader));
    if (seen.size() < length) return need_more();
    const std::string_view body = seen.substr(kV2Fixed, length - kV2Fixed);
    // A LOCAL header's family and body go unchecked; the body is only counted in the length to
    // skip.
    if (command == kV2Local) return parsed(length, std::nullopt);
    std::size_t addresses = 0;
    if (family == kTcpOverIpv4) {
        addresses = kIpv4Addresses;
    } else if (family == kTcpOverIpv6) {
        addresses = kIpv6Addresses;
    } else if (family != kUnspecified) {
        return refused("a v2 PROXY header for neither TCP over IPv4 nor IPv6");
    }
    if (body.size() < addresses) return refused("a v2 PROXY header shorter than its addresses");
    // With an unspecified family `addresses` is 0, so the whole body must be well-formed TLVs.
    if (!tlvs_fit(body.substr(addresses))) return refused("a v2 PROXY header with broken TLVs");
    // Must return before the port offset is worked out, as 0 - 4 would wrap around.
    if (family == kUnspecified) return parsed(length, std::nullopt);
    // The ports come last, source before destination: offset 8 for IPv4, 32 for IPv6.
    const std::size_t port_at = addresses - 4;
    const unsigned short port = big_endian16(body, port_at);
    if (family == kTcpOverIpv4) {
        asio::ip::address_v4::bytes_type bytes;
        // The source address comes first in the body, so its leading bytes are the ones wanted.
        std::copy_n(body.begin(), bytes.size(), bytes.begin());
        return parsed(length, asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), port));
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(body.begin(), bytes.size(), bytes.begin());
    return parsed(length, asio::ip::tcp::endpoint(asio::ip::address_v6(bytes), port));
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view seen) {
    if (seen.empty()) return need_more();
    // The two signatures differ in their first byte, so non-empty input can agree with one at most
    // and the order of these tests does not matter.
    if (agrees_with(seen, kProxyV2Signature)) {
        return seen.size() < kProxyV2Signature.size() ? need_more() : parse_v2(seen);
    }
    if (agrees_with(seen, kProxyV1Signature)) {
        return seen.size() < kProxyV1Signature.size() ? need_more() : parse_v1(seen);
    }
    return refused("no PROXY header");
}

// Needs a whole signature: a shorter start such as "PROX" gives false, even though more bytes
// could complete it.
bool starts_with_proxy_signature(std::string_view first) {
    return first.starts_with(kProxyV1Signature) || first.starts_with(kProxyV2Signature);
}

}  // namespace server
