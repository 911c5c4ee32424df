// Run in the sandbox in place of the challenge, it does what a hostile or
// broken challenge would, one thing per connection. Like the challenge it
// writes the prompt, then reads one message (one read, trailing white space
// dropped), which names what to do:
//
//   spin            use the CPU until the CPU limit ends it
//   spin stubborn   the same with SIGXCPU ignored, until the hard CPU
//                   limit's SIGKILL ends it
//   hog             allocate and touch memory until the address space runs
//                   out; the uncaught std::bad_alloc ends it by SIGABRT
//   sleep SECONDS   take SECONDS (fractions allowed), then write the flag as
//                   the challenge does for a right message. The filter allows
//                   no call that waits, so it watches the clock, which needs
//                   no system call
//   read PATH...    open each path for reading and print one line for each,
//                   "read PATH: allowed" or "read PATH: denied errno=ENOENT"
//   write PATH      open a path for writing
//   connect PORT    connect to a TCP port on the loopback address
//   signal PID      send SIGTERM to a process
//   search HEX PATH...  look for the bytes HEX names in each file and in its
//                   own environment, one line each: "search PATH: found",
//                   "search PATH: not found" or "search PATH: denied errno=..."
//
// The last three print "NAME: allowed" or "NAME: denied errno=..." when
// they survive. Anything else is a usage error, status 2.
//
// A flag file that holds kHoldThePrompt makes it a challenge that never
// writes its prompt: it waits for its input first. Rotating the flag to
// that and back makes sandbox starts time out, then succeed again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "challenge.h"
#include "file_bytes.h"

namespace {

constexpr std::string_view kHoldThePrompt = "hold-the-prompt";

std::string denied_or_allowed(bool allowed, int error) {
    if (allowed) return "allowed";
    const char* name = strerrorname_np(error);
    return std::string("denied errno=") + (name != nullptr ? name : std::to_string(error));
}

// The message's words, as the one read of the challenge brings it.
std::vector<std::string> read_words() {
    char buffer[challenge::kReadSize];
    ssize_t got;
    do {
        got = read(STDIN_FILENO, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    // Split by hand: the stream classes' locale set-up makes system calls
    // the filter forbids.
    std::vector<std::string> words;
    std::string word;
    for (ssize_t i = 0; i < got; ++i) {
        if (std::isspace(static_cast<unsigned char>(buffer[i])) == 0) {
            word += buffer[i];
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

[[noreturn]] void spin(bool stubborn) {
    if (stubborn) signal(SIGXCPU, SIG_IGN);
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
}

// Each block is kept and touched, so that it counts against the limit.
[[noreturn]] void hog() {
    for (;;) {
        char* block = new char[1 << 20];
        std::memset(block, 1, 1 << 20);
    }
}

// The flag file and a line end, as the challenge writes them.
int write_flag() {
    const int fd = open(challenge::kFlagPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    FileBytes flag;
    const int error = flag.read_to_end(fd);
    close(fd);
    if (error != 0) return 1;
    return write_all(STDOUT_FILENO, flag.view()) && write_all(STDOUT_FILENO, "\n") ? 0 : 1;
}

bool flag_holds_the_prompt() {
    const int fd = open(challenge::kFlagPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileBytes flag;
    const int error = flag.read_to_end(fd);
    close(fd);
    return error == 0 && flag.view().find(kHoldThePrompt) != std::string_view::npos;
}

int sleep_then_flag(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
    }
    return write_flag();
}

std::string try_read(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) close(fd);
    return "read " + path + ": " + denied_or_allowed(fd >= 0, error) + "\n";
}

std::string try_write(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) close(fd);
    return "write: " + denied_or_allowed(fd >= 0, error) + "\n";
}

std::string try_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "connect: " + denied_or_allowed(false, errno) + "\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    close(fd);
    return "connect: " + denied_or_allowed(connected, error) + "\n";
}

std::string try_signal(pid_t pid) {
    const bool sent = kill(pid, SIGTERM) == 0;
    return "signal: " + denied_or_allowed(sent, errno) + "\n";
}

// The bytes `hex` names; empty when it names none.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return hex.size() % 2 == 0 ? bytes : "";
}

std::string search_line(const std::string& where, bool found) {
    return "search " + where + ": " + (found ? "found" : "not found") + "\n";
}

std::string search_file(const std::string& path, std::string_view needle) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "search " + path + ": " + denied_or_allowed(false, errno) + "\n";
    FileBytes bytes;
    const int error = bytes.read_to_end(fd);
    close(fd);
    if (error != 0) return "search " + path + ": " + denied_or_allowed(false, error) + "\n";
    return search_line(path, bytes.view().find(needle) != std::string_view::npos);
}

std::string search_environment(std::string_view needle) {
    bool found = false;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        found = found || std::string_view(*variable).find(needle) != std::string_view::npos;
    }
    return search_line("environment", found);
}

int usage(const std::vector<std::string>& words) {
    write_all(STDERR_FILENO,
              "sandbox_probe: not an instruction: \"" + (words.empty() ? std::string() : words[0]) +
                  "\"; expected spin, spin stubborn, hog, sleep SECONDS, read PATH..., write "
                  "PATH, connect PORT, signal PID or search HEX PATH...\n");
    return 2;
}

int report(const std::string& lines) { return write_all(STDOUT_FILENO, lines) ? 0 : 1; }

}  // namespace

int main() {
    if (flag_holds_the_prompt()) read_words();
    if (!write_all(STDOUT_FILENO, challenge::kPrompt)) return 1;
    const std::vector<std::string> words = read_words();
    if (words.size() == 1 && words[0] == "spin") spin(false);
    if (words.size() == 2 && words[0] == "spin" && words[1] == "stubborn") spin(true);
    if (words.size() == 1 && words[0] == "hog") hog();
    const bool listing = words.size() > 2 && (words[0] == "read" || words[0] == "search");
    if (words.size() != 2 && !listing) return usage(words);
    const std::string& what = words[0];
    if (what == "sleep") return sleep_then_flag(std::strtod(words[1].c_str(), nullptr));
    if (what == "read") {
        std::string lines;
        for (std::size_t i = 1; i < words.size(); ++i) lines += try_read(words[i]);
        return report(lines);
    }
    if (what == "search") {
        const std::string needle = from_hex(words[1]);
        if (needle.empty()) return usage(words);
        std::string lines = search_environment(needle);
        for (std::size_t i = 2; i < words.size(); ++i) lines += search_file(words[i], needle);
        return report(lines);
    }
    if (what == "write") return report(try_write(words[1]));
    if (what == "connect") return report(try_connect(std::atoi(words[1].c_str())));
    if (what == "signal")
        return report(try_signal(static_cast<pid_t>(std::atoi(words[1].c_str()))));
    return usage(words);
}
