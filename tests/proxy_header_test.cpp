// The PROXY header's parser and the sources trusted to send one: each case
// is bytes as a balancer (or an impostor) sends them and what the listener
// makes of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/listener/peer.h"
#include "server/listener/proxy_header.h"

namespace {

using Status = server::ProxyHeader::Status;

std::string big_endian16(std::size_t value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A v2 header: signature, version and command, family, length, body.
std::string v2(unsigned char command, unsigned char family, const std::string& body) {
    return std::string(server::kProxyV2Signature) + static_cast<char>(command) +
           static_cast<char>(family) + big_endian16(body.size()) + body;
}

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned value : values) out += static_cast<char>(value);
    return out;
}

// 192.0.2.7:40000 to 198.51.100.1:1337.
const std::string kIpv4Body = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0x40, 0x05, 0x39});
// [2001:db8::7]:40000 to [2001:db8::1]:1337.
const std::string kIpv6Body =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9C, 0x40, 0x05, 0x39});
// A PP2_TYPE_NOOP TLV of three bytes.
const std::string kNoopTlv = bytes({0x04, 0x00, 0x03, 1, 2, 3});

const std::string kV1Ipv4 = "PROXY TCP4 192.0.2.7 198.51.100.1 40000 1337\r\n";

struct HeaderCase {
    const char* name;
    std::string seen;
    Status status;
    std::size_t length;  // parsed: the header's bytes
    const char* source;  // parsed: "" for the socket's own address; refused: part of why
};

const std::string kMessage = "the player's message";

const HeaderCase kHeaders[] = {
    {"nothing_yet_needs_more", "", Status::need_more, 0, ""},
    {"part_of_v1_signature_needs_more", "PRO", Status::need_more, 0, ""},
    {"part_of_v2_signature_needs_more", "\r\n\r\n", Status::need_more, 0, ""},
    {"other_bytes_are_refused", "hello\n", Status::refused, 0, "no PROXY header"},
    {"v1_tcp4_names_the_player", kV1Ipv4 + kMessage, Status::parsed, kV1Ipv4.size(),
     "192.0.2.7:40000"},
    {"v1_tcp6_names_the_player", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 1337\r\nx",
     Status::parsed, 47, "[2001:db8::7]:40000"},
    {"v1_unknown_keeps_the_socket", "PROXY UNKNOWN\r\nx", Status::parsed, 15, ""},
    {"v1_unknown_ignores_the_rest", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", Status::parsed, 33, ""},
    {"v1_unfinished_needs_more", "PROXY TCP4 192.0.2.7 198.5", Status::need_more, 0, ""},
    {"v1_line_feed_alone_refused", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 1337\n",
     Status::refused, 0, "CR LF"},
    {"v1_over_107_bytes_refused", "PROXY TCP4 " + std::string(100, '1'), Status::refused, 0,
     "over 107"},
    {"v1_lowercase_protocol_refused", "PROXY tcp4 192.0.2.7 198.51.100.1 40000 1337\r\n",
     Status::refused, 0, "unknown protocol"},
    {"v1_missing_port_refused", "PROXY TCP4 192.0.2.7 198.51.100.1 40000\r\n", Status::refused, 0,
     "four fields"},
    {"v1_double_space_refused", "PROXY TCP4  192.0.2.7 198.51.100.1 40000 1337\r\n",
     Status::refused, 0, "four fields"},
    {"v1_ipv6_in_tcp4_refused", "PROXY TCP4 2001:db8::7 198.51.100.1 40000 1337\r\n",
     Status::refused, 0, "malformed address"},
    {"v1_ipv4_in_tcp6_refused", "PROXY TCP6 192.0.2.7 2001:db8::1 40000 1337\r\n", Status::refused,
     0, "malformed address"},
    {"v1_leading_zero_octet_refused", "PROXY TCP4 192.0.2.07 198.51.100.1 40000 1337\r\n",
     Status::refused, 0, "malformed address"},
    {"v1_scope_refused", "PROXY TCP6 fe80::1%lo 2001:db8::1 40000 1337\r\n", Status::refused, 0,
     "malformed address"},
    {"v1_leading_zero_port_refused", "PROXY TCP4 192.0.2.7 198.51.100.1 04000 1337\r\n",
     Status::refused, 0, "malformed port"},
    {"v1_port_past_65535_refused", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 1337\r\n",
     Status::refused, 0, "malformed port"},
    {"v1_signed_port_refused", "PROXY TCP4 192.0.2.7 198.51.100.1 +4000 1337\r\n", Status::refused,
     0, "malformed port"},
    {"v1_cr_inside_refused", "PROXY UNKNOWN\r \r\n", Status::refused, 0, "CR inside"},
    {"v2_tcp4_names_the_player", v2(0x21, 0x11, kIpv4Body) + kMessage, Status::parsed, 28,
     "192.0.2.7:40000"},
    {"v2_tcp6_names_the_player", v2(0x21, 0x21, kIpv6Body), Status::parsed, 52,
     "[2001:db8::7]:40000"},
    {"v2_tlvs_are_skipped", v2(0x21, 0x11, kIpv4Body + kNoopTlv) + kMessage, Status::parsed, 34,
     "192.0.2.7:40000"},
    {"v2_local_keeps_the_socket", v2(0x20, 0x00, "") + kMessage, Status::parsed, 16, ""},
    {"v2_local_skips_its_body", v2(0x20, 0x11, kIpv4Body), Status::parsed, 28, ""},
    {"v2_unspecified_family_keeps_the_socket", v2(0x21, 0x00, ""), Status::parsed, 16, ""},
    {"v2_fixed_part_unfinished_needs_more", v2(0x21, 0x11, kIpv4Body).substr(0, 14),
     Status::need_more, 0, ""},
    {"v2_addresses_unfinished_needs_more", v2(0x21, 0x11, kIpv4Body).substr(0, 20),
     Status::need_more, 0, ""},
    {"v2_version_1_refused", v2(0x11, 0x11, kIpv4Body), Status::refused, 0, "unknown version"},
    {"v2_unknown_command_refused", v2(0x22, 0x11, kIpv4Body), Status::refused, 0,
     "unknown version"},
    {"v2_udp_refused", v2(0x21, 0x12, kIpv4Body), Status::refused, 0, "neither TCP"},
    {"v2_unix_refused", v2(0x21, 0x31, std::string(216, 'a')), Status::refused, 0, "neither TCP"},
    {"v2_short_addresses_refused", v2(0x21, 0x11, kIpv4Body.substr(0, 8)), Status::refused, 0,
     "shorter than its addresses"},
    {"v2_tlv_past_the_end_refused", v2(0x21, 0x11, kIpv4Body + kNoopTlv.substr(0, 5)),
     Status::refused, 0, "broken TLVs"},
    {"v2_over_4096_bytes_refused", v2(0x21, 0x11, kIpv4Body).substr(0, 14) + big_endian16(5000),
     Status::refused, 0, "over 4096"},
};

std::string source_text(const server::ProxyHeader& header) {
    return header.source ? server::describe(*header.source, 128).text : "";
}

TEST(ProxyHeader, Cases) {
    for (const HeaderCase& row : kHeaders) {
        const server::ProxyHeader header = server::parse_proxy_header(row.seen);
        ASSERT_EQ(header.status, row.status) << row.name << ": " << header.why;
        if (row.status == Status::parsed) {
            EXPECT_EQ(header.length, row.length) << row.name;
            EXPECT_EQ(source_text(header), row.source) << row.name;
        }
        if (row.status == Status::refused) {
            EXPECT_NE(header.why.find(row.source), std::string::npos)
                << row.name << ": " << header.why;
        }
    }
}

// Whatever a balancer's segments split a header into, the listener may
// take every byte it has seen until the header is whole.
TEST(ProxyHeader, EveryPartOfAHeaderNeedsMore) {
    for (const HeaderCase& row : kHeaders) {
        if (row.status != Status::parsed) continue;
        for (std::size_t cut = 0; cut < row.length; ++cut) {
            EXPECT_EQ(server::parse_proxy_header(row.seen.substr(0, cut)).status, Status::need_more)
                << row.name << " cut at " << cut;
        }
    }
}

TEST(ProxyHeader, SignaturesOfUnnamedSources) {
    EXPECT_TRUE(server::starts_with_proxy_signature(kV1Ipv4));
    EXPECT_TRUE(server::starts_with_proxy_signature(v2(0x21, 0x11, kIpv4Body)));
    EXPECT_TRUE(server::starts_with_proxy_signature(server::kProxyV2Signature));
    EXPECT_FALSE(server::starts_with_proxy_signature("PROXYING the message"));
    EXPECT_FALSE(server::starts_with_proxy_signature(kMessage));
    EXPECT_FALSE(server::starts_with_proxy_signature(""));
}

std::string v1_of(const asio::ip::tcp::endpoint& source) {
    const bool v6 = source.address().is_v6();
    return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + source.address().to_string() +
           (v6 ? " ::1 " : " 127.0.0.1 ") + std::to_string(source.port()) + " 1337\r\n";
}

std::string v2_of(const asio::ip::tcp::endpoint& source, const std::string& tlvs) {
    std::string body;
    if (source.address().is_v4()) {
        const auto address = source.address().to_v4().to_bytes();
        body.append(address.begin(), address.end());
        body += bytes({127, 0, 0, 1});
    } else {
        const auto address = source.address().to_v6().to_bytes();
        body.append(address.begin(), address.end());
        body += std::string(15, '\0') + '\1';
    }
    body += big_endian16(source.port()) + big_endian16(1337) + tlvs;
    return v2(0x21, source.address().is_v4() ? 0x11 : 0x21, body);
}

// Random players written in both versions, with TLVs and a message after:
// each reads back as the same player and the header's exact length.
TEST(ProxyHeader, RandomPlayersReadBack) {
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        asio::ip::address address;
        if (byte(random) % 2 == 0) {
            asio::ip::address_v4::bytes_type raw;
            for (auto& part : raw) part = static_cast<unsigned char>(byte(random));
            address = asio::ip::address_v4(raw);
        } else {
            asio::ip::address_v6::bytes_type raw;
            for (auto& part : raw) part = static_cast<unsigned char>(byte(random));
            address = asio::ip::address_v6(raw);
        }
        const asio::ip::tcp::endpoint source(
            address, static_cast<unsigned short>(byte(random) << 8 | byte(random)));
        std::string tlvs;
        for (unsigned count = byte(random) % 4; count > 0; --count) {
            const std::string value(byte(random), static_cast<char>(byte(random)));
            tlvs += static_cast<char>(byte(random));
            tlvs += big_endian16(value.size()) + value;
        }
        std::string message(byte(random) % 64, 'm');
        for (auto& part : message) part = static_cast<char>(byte(random));
        for (const std::string& header : {v1_of(source), v2_of(source, tlvs)}) {
            const server::ProxyHeader parsed = server::parse_proxy_header(header + message);
            ASSERT_EQ(parsed.status, Status::parsed) << parsed.why << " for " << header;
            EXPECT_EQ(parsed.length, header.size());
            EXPECT_EQ(parsed.source, source);
        }
    }
}

struct PrefixCase {
    const char* name;
    const char* text;
    const char* why;  // "" when it is a prefix
};

const PrefixCase kPrefixes[] = {
    {"ipv4_address", "10.0.0.7", ""},
    {"ipv4_prefix", "10.0.0.0/8", ""},
    {"ipv6_prefix", "2001:db8::/32", ""},
    {"everything", "0.0.0.0/0", ""},
    {"name_refused", "balancer.example", "not an IPv4 or IPv6 address"},
    {"empty_refused", "", "not an IPv4 or IPv6 address"},
    {"scope_refused", "fe80::1%lo", "not an IPv4 or IPv6 address"},
    {"ipv4_length_past_32_refused", "10.0.0.0/33", "from 0 to 32"},
    {"ipv6_length_past_128_refused", "2001:db8::/129", "from 0 to 128"},
    {"empty_length_refused", "10.0.0.0/", "from 0 to 32"},
    {"signed_length_refused", "10.0.0.0/+8", "from 0 to 32"},
    {"bits_past_the_length_refused", "10.0.0.7/8", "bits set past"},
};

TEST(ProxySources, Parsing) {
    for (const PrefixCase& row : kPrefixes) {
        std::string why;
        const bool parsed = server::parse_prefix(row.text, why).has_value();
        EXPECT_EQ(parsed, *row.why == '\0') << row.name << ": " << why;
        EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
    }
}

struct InsideCase {
    const char* name;
    const char* address;
    bool inside;
};

// Named: 10.0.0.0/8, 127.0.0.1 and 2001:db8::/32.
const InsideCase kInside[] = {
    {"inside_an_ipv4_prefix", "10.200.3.4", true},
    {"outside_an_ipv4_prefix", "11.0.0.1", false},
    {"the_named_address", "127.0.0.1", true},
    {"next_to_the_named_address", "127.0.0.2", false},
    {"inside_an_ipv6_prefix", "2001:db8:ffff::1", true},
    {"outside_an_ipv6_prefix", "2001:db9::1", false},
    {"mapped_ipv4_counts_as_ipv4", "::ffff:10.1.2.3", true},
    {"ipv6_never_matches_ipv4", "::a00:1", false},
};

// A dual-stack balancer may name an IPv4 player by its mapped address: the
// player is still counted by its own IPv4 address.
TEST(ProxySources, MappedPlayersAreTheirIpv4Address) {
    EXPECT_EQ(server::unmapped(asio::ip::make_address("::ffff:192.0.2.7")).to_string(),
              "192.0.2.7");
    EXPECT_EQ(server::unmapped(asio::ip::make_address("2001:db8::7")).to_string(), "2001:db8::7");
    EXPECT_EQ(server::unmapped(asio::ip::make_address("192.0.2.7")).to_string(), "192.0.2.7");
}

TEST(ProxySources, Inside) {
    std::vector<server::Prefix> named;
    for (const char* text : {"10.0.0.0/8", "127.0.0.1", "2001:db8::/32"}) {
        std::string why;
        named.push_back(*server::parse_prefix(text, why));
    }
    for (const InsideCase& row : kInside) {
        EXPECT_EQ(server::inside(asio::ip::make_address(row.address), named), row.inside)
            << row.name;
    }
}

}  // namespace
