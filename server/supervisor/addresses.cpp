/*
 * Turns the address texts of the settings into asio values, or into one line saying why a text is
 * refused. The parsers return nullopt and leave the reason in `why`, while the two problem
 * functions return the reason itself, empty when they find nothing to refuse. address_problem runs
 * the same parsers and drops their values, stopping at the first refusal. No name is looked up
 * here.
 */
#include "server/supervisor/addresses.h"

namespace server {
namespace {

// A TCP port, 1 to 65535, in decimal.
std::optional<unsigned short> parse_port(const std::string& text) {
    // At most five digits reach std::stoul, so it cannot throw: 99999 still converts and is
    // refused by the range check, while 00080 passes as 80.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long port = std::stoul(text);
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
}

// HOST and PORT of HOST:PORT, the brackets of [IPV6] kept; nullopt with no
// colon.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
    // The last colon, as an IPv6 host has its own: [::1]:80 splits into [::1] and 80.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

bool bracketed(const std::string& host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']';
}

}  // namespace

std::optional<asio::ip::address> parse_address(const std::string& text, std::string& why) {
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
        why = "not an IP address: " + text;
        return std::nullopt;
    }
    return address;
}

std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text, std::string& why) {
    // Set before any check, so that each early return carries it; cleared only on success.
    why = "not ADDRESS:PORT: " + text;
    const auto parts = split_host_port(text);
    if (!parts) return std::nullopt;
    std::string host = parts->first;
    if (bracketed(host)) host = host.substr(1, host.size() - 2);
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    const std::optional<unsigned short> port = parse_port(parts->second);
    if (error || !port) return std::nullopt;
    why.clear();
    return asio::ip::tcp::endpoint{address, *port};
}

std::optional<asio::ip::tcp::endpoint> parse_probe_endpoint(const std::string& text,
                                                            std::string& why) {
    const auto endpoint = parse_endpoint(text, why);
    // When the parse itself failed, its own reason stays in `why`.
    if (endpoint && !endpoint->address().is_loopback()) {
        why = "--probe-bind must be a loopback address: " + text;
        return std::nullopt;
    }
    return endpoint;
}

std::string public_address_problem(const std::string& text) {
    const std::string why = "not HOST:PORT (a name, an IPv4 address or [IPv6]): " + text;
    const auto parts = split_host_port(text);
    if (!parts) return why;
    const std::string& host = parts->first;
    const bool in_brackets = bracketed(host);
    // Without brackets no colon is allowed, so ::1:80, split into ::1 and 80, is refused.
    const std::string allowed = in_brackets ? "[]0123456789abcdefABCDEF:."
                                            : "-.0123456789"
                                              "abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Past the opening bracket, the first bracket must be the last character: [a]b] has one at 2,
    // not 4, and is refused.
    if (host.empty() || host.find_first_not_of(allowed) != std::string::npos ||
        (in_brackets && host.find_first_of("[]", 1) != host.size() - 1) ||
        !parse_port(parts->second)) {
        return why;
    }
    return "";
}

std::string address_problem(const Settings& settings) {
    std::string why;
    for (const std::string& bind : settings.binds) {
        if (!parse_address(bind, why)) return why;
    }
    // An empty text here means not given.
    if (!settings.probe_bind.empty() && !parse_probe_endpoint(settings.probe_bind, why)) {
        return why;
    }
    if (!settings.metrics_bind.empty() && !parse_endpoint(settings.metrics_bind, why)) return why;
    return "";
}

}  // namespace server
