// The addresses an operator gives, each read by one rule here, which the
// start and `--check-args` (and so deploy/serve and validate) share: what
// one refuses, the other refuses in the same words.
#pragma once

#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "server/settings.h"

namespace server {

// An IPv4 or IPv6 address, as --bind takes it; nullopt and `why` when it
// is none.
std::optional<asio::ip::address> parse_address(const std::string& text, std::string& why);

// ADDRESS:PORT or [IPV6]:PORT, as --metrics and --probe-bind take it.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text, std::string& why);

// --probe-bind's ADDRESS:PORT, which must be on loopback: probes skip the
// proof of work and the per-peer cap.
std::optional<asio::ip::tcp::endpoint> parse_probe_endpoint(const std::string& text,
                                                            std::string& why);

// HOST:PORT as players dial it (--public-address): a DNS name or an IPv4
// address, or an IPv6 address in brackets. Empty when it is one; else why
// not.
std::string public_address_problem(const std::string& text);

// The first address of `settings` that the start would refuse, in the
// start's words; empty when there is none.
std::string address_problem(const Settings& settings);

}  // namespace server
