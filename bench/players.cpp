// players [--ticket TICKET_FILE] PORT SECONDS MESSAGE_FILE FLAG_REPLY_FILE ADDRESS...
//
// Players that cost their machine little, for the sustained rates: one per
// ADDRESS (of 127.0.0.0/8), each playing again as soon as it has its
// answer, for SECONDS. A play connects from its address to 127.0.0.1:PORT,
// reads the prompt, sends MESSAGE_FILE's bytes in one write and reads to
// the close. With --ticket, it first reads the service's ticket request
// and sends TICKET_FILE's bytes (a ticket and its line end). The players share the cores with the
// service they measure, and Python's asyncio players cost as much CPU as the service's own path on
// a small corpus: these make that share small.
//
// Prints one line per play: OUTCOME PROMPT_SECONDS FLAG_SECONDS, where
// OUTCOME is flag (the reply was FLAG_REPLY_FILE's bytes), busy (the busy
// line), reset (no connection, or it broke) or other; a time is - when the
// play did not get that far.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "challenge.h"
#include "server/listener/lines.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Play {
    std::string outcome = "reset";
    std::optional<double> prompt;
    std::optional<double> flag;
};

std::optional<std::string> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

double seconds_since(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// A socket bound to `source`, connected to the port; -1 when it cannot be.
int connect_from(const std::string& source, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes have come, or to the close when `want` is 0.
bool read_some(int fd, std::string& into, std::size_t want) {
    char buffer[challenge::kReadSize];
    while (want == 0 || into.size() < want) {
        const ssize_t got = read(fd, buffer, want == 0 ? sizeof buffer : want - into.size());
        if (got == 0) return want == 0;
        if (got < 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The ticket request read and `ticket` sent; false, with the outcome set,
// when something else came.
bool hand_ticket(int fd, const std::string& ticket, Play& play) {
    std::string request;
    if (!read_some(fd, request, server::kTicketRequest.size())) return false;
    if (request != server::kTicketRequest) {
        play.outcome = "other";
        return false;
    }
    return write(fd, ticket.data(), ticket.size()) == static_cast<ssize_t>(ticket.size());
}

Play play_once(const std::string& source, unsigned short port, const std::string& message,
               const std::string& flag_reply, const std::optional<std::string>& ticket) {
    Play play;
    const Clock::time_point began = Clock::now();
    const int fd = connect_from(source, port);
    if (fd < 0) return play;
    if (ticket && !hand_ticket(fd, *ticket, play)) {
        close(fd);
        return play;
    }
    std::string answer;
    if (!read_some(fd, answer, challenge::kPrompt.size())) {
        close(fd);
        return play;
    }
    if (answer != challenge::kPrompt) {
        play.outcome = answer == server::kBusyLine.substr(0, answer.size()) ? "busy" : "other";
        close(fd);
        return play;
    }
    play.prompt = seconds_since(began);
    std::string reply;
    const bool whole =
        write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size()) &&
        read_some(fd, reply, 0);
    close(fd);
    if (!whole) return play;
    play.outcome = reply == flag_reply ? "flag" : reply == server::kBusyLine ? "busy" : "other";
    if (play.outcome == "flag") play.flag = seconds_since(began);
    return play;
}

std::string shown(const std::optional<double>& seconds) {
    if (!seconds) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *seconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> ticket;
    if (argc > 2 && std::string(argv[1]) == "--ticket") {
        ticket = read_file(argv[2]);
        if (!ticket) {
            std::fprintf(stderr, "players: the ticket file cannot be read\n");
            return 2;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: players [--ticket TICKET_FILE] PORT SECONDS MESSAGE_FILE "
                     "FLAG_REPLY_FILE ADDRESS...\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 10));
    const auto deadline =
        Clock::now() + std::chrono::duration<double>(std::strtod(argv[2], nullptr));
    const std::optional<std::string> message = read_file(argv[3]);
    const std::optional<std::string> flag_reply = read_file(argv[4]);
    if (port == 0 || !message || !flag_reply) {
        std::fprintf(stderr, "players: a bad port, or a file that cannot be read\n");
        return 2;
    }
    std::mutex printing;
    std::vector<std::thread> players;
    for (int index = 5; index < argc; ++index) {
        players.emplace_back([&, source = std::string(argv[index])] {
            while (Clock::now() < deadline) {
                const Play play = play_once(source, port, *message, *flag_reply, ticket);
                const std::lock_guard lock(printing);
                std::printf("%s %s %s\n", play.outcome.c_str(), shown(play.prompt).c_str(),
                            shown(play.flag).c_str());
            }
        });
    }
    for (std::thread& player : players) player.join();
    return 0;
}
