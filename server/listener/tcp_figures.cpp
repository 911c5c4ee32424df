#include "server/listener/tcp_figures.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace server {
namespace {

std::optional<tcp_info> read_tcp_info(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv) {
        return std::nullopt;
    }
    return info;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        found.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return found;
}

// The line that starts with `prefix` at or after `from`; empty for none.
std::string_view line_starting(std::string_view text, std::string_view prefix, std::size_t& from) {
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        const std::string_view line = text.substr(from, end - from);
        from = end + 1;
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

}  // namespace

std::optional<std::chrono::milliseconds> since_last_ack(int fd) {
    const std::optional<tcp_info> info = read_tcp_info(fd);
    if (!info || info->tcpi_state != TCP_ESTABLISHED) return std::nullopt;
    return std::chrono::milliseconds(info->tcpi_last_ack_recv);
}

std::optional<AcceptQueue> accept_queue(int fd) {
    const std::optional<tcp_info> info = read_tcp_info(fd);
    if (!info || info->tcpi_state != TCP_LISTEN) return std::nullopt;
    return AcceptQueue{info->tcpi_unacked, info->tcpi_sacked};
}

std::optional<ListenCounters> parse_listen_counters(std::string_view netstat) {
    constexpr std::string_view kPrefix = "TcpExt:";
    std::size_t from = 0;
    const std::vector<std::string_view> names = words(line_starting(netstat, kPrefix, from));
    const std::vector<std::string_view> values = words(line_starting(netstat, kPrefix, from));
    if (names.empty() || names.size() != values.size()) return std::nullopt;
    std::optional<std::uint64_t> overflows, drops;
    for (std::size_t i = 1; i < names.size(); ++i) {
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(values[i].data(), values[i].data() + values[i].size(), value);
        if (error != std::errc{} || end != values[i].data() + values[i].size()) continue;
        if (names[i] == "ListenOverflows") overflows = value;
        if (names[i] == "ListenDrops") drops = value;
    }
    if (!overflows || !drops) return std::nullopt;
    return ListenCounters{*overflows, *drops};
}

std::optional<ListenCounters> read_listen_counters(int fd) {
    // The file is a few kilobytes; the kernel makes it anew from offset 0.
    std::string text;
    char buffer[4096];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return parse_listen_counters(text);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

}  // namespace server
