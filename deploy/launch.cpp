// launch: runs one challenge process for one player, in a sandbox and under
// limits, and logs one line about it. The listener (xinetd) starts it as
// root for every connection, with the connection on standard input and
// output; deploy/serve writes its arguments.
//
// The challenge runs under bubblewrap as the service's own user, in new
// user, PID, IPC, network, UTS and cgroup namespaces, seeing only the binary
// (at /challenge) and the deployment's corpus.txt and flag, read-only, in
// its working directory /srv. Its output comes back through a pipe, so that
// this process can count what the player got and enforce the idle and wall
// limits; then it writes one logfmt line:
//
//   time=2026-12-15T09:17:43.123Z peer=127.0.0.1:40000 outcome=solved duration_ms=12 sent=52
//   pow=none
//
// Outcomes: solved (the flag went out), answered (the prompt only), idle (no
// message within the idle limit), wall (still running at the wall limit),
// cpu-limit, memory-limit, pow-failed (no valid proof of work within the
// idle limit: the challenge never started), sandbox-error (bubblewrap
// refused; its reason follows as detail=), and exit-N or signal-N for
// anything else. pow= says whether a proof of work was passed, failed or not
// asked (none).
//
// Stopping the service is deploy/serve's business: this process ignores
// SIGTERM, SIGINT and SIGHUP so that running sessions get their grace time,
// and serve kills it after that. Its sandbox dies with it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "challenge.h"
#include "file_bytes.h"
#include "pow/pow.h"

namespace {

struct Settings {
    std::string dir;     // holds corpus.txt and flag
    std::string binary;  // the challenge
    uid_t uid = 0;       // the service's user and group, never root
    gid_t gid = 0;
    std::string log;       // a file or FIFO that takes the line; none when empty
    std::string sessions;  // a directory where each running session has a file
    bool dynamic = false;  // the binary needs the system's libraries
    int idle = 60;
    int wall = 120;
    rlim_t cpu = 5;
    rlim_t memory = 64 << 20;
    rlim_t files = 32;
    rlim_t procs = 300;
    unsigned pow = 0;  // the proof of work's difficulty; 0: none asked
};

using Clock = std::chrono::steady_clock;

// The player's address, or "local" when standard input is no socket.
std::string peer_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "local";
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto* ip = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &ip->sin_addr, host, sizeof host);
        port = ntohs(ip->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        const auto* ip = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &ip->sin6_addr, host, sizeof host);
        port = ntohs(ip->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "local";
}

std::vector<std::string> bwrap_command(const Settings& settings) {
    std::vector<std::string> argv = {
        "/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--clearenv",
        "--ro-bind",      settings.binary, "/challenge",        "--dir",         "/srv"};
    if (settings.dynamic) {
        for (const char* part : {"--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                                 "--symlink", "usr/lib64", "/lib64"}) {
            argv.emplace_back(part);
        }
    }
    // The deployment's files only: its other files (the passage) stay out.
    for (const char* name : {challenge::kCorpusPath, "flag"}) {
        const std::string path = settings.dir + "/" + name;
        if (access(path.c_str(), F_OK) == 0) {
            argv.insert(argv.end(), {"--ro-bind", path, std::string("/srv/") + name});
        }
    }
    argv.insert(argv.end(), {"--chdir", "/srv", "--remount-ro", "/", "/challenge"});
    return argv;
}

// In the child, between fork and exec: limits, the service's user, and no
// way back. Only async-signal-safe calls; any failure ends the child with
// status 126, which the parent reports.
[[noreturn]] void become_sandbox(const Settings& settings, int out, int err, char* const* argv) {
    const auto limit = [](int resource, rlim_t value) {
        const rlimit both{value, value};
        return setrlimit(resource, &both) == 0;
    };
    // The death signal last: changing the user clears it.
    const bool ready = dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0 &&
                       setsid() >= 0 && limit(RLIMIT_CPU, settings.cpu) &&
                       limit(RLIMIT_AS, settings.memory) && limit(RLIMIT_NOFILE, settings.files) &&
                       limit(RLIMIT_NPROC, settings.procs) && limit(RLIMIT_CORE, 0) &&
                       setgroups(0, nullptr) == 0 && setgid(settings.gid) == 0 &&
                       setuid(settings.uid) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    if (ready) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv);
    }
    _exit(126);
}

struct Session {
    std::string outcome;
    std::string detail;  // bubblewrap's complaint, when it had one
    std::size_t sent = 0;
};

// Reads one line from the player, a byte at a time so that nothing after
// it (the start of the message) is taken from the challenge. nullopt when
// it is not there by `deadline`, ends first, or is longer than `longest`.
std::optional<std::string> read_line(Clock::time_point deadline, std::size_t longest) {
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (left <= 0 || poll(&input, 1, static_cast<int>(std::min<long long>(left, 60000))) == 0) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') break;
        if (line.size() > longest) return std::nullopt;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Asks the proof of work and checks the answer, within the idle limit.
// Returns the outcome that ends the session, or "" when it was passed.
std::string ask_proof_of_work(const Settings& settings, Clock::time_point started,
                              Session& session) {
    const auto say = [&session](const std::string& line) {
        if (write_all(STDOUT_FILENO, line)) session.sent += line.size();
    };
    const std::optional<std::string> challenge = proof_of_work::make_challenge(settings.pow);
    if (!challenge) {
        session.detail = "no randomness for the proof of work";
        return "sandbox-error";
    }
    say("proof of work (difficulty " + std::to_string(settings.pow) + "): send the line that \"" +
        "fano pow solve " + *challenge + "\" prints\n");
    const std::optional<std::string> answer =
        read_line(started + std::chrono::seconds(settings.idle), proof_of_work::kMaxSolution);
    if (answer && proof_of_work::verify(*challenge, *answer)) return "";
    say("proof of work: no valid solution, goodbye\n");
    return "pow-failed";
}

// Runs the sandbox and relays its output to the player until it ends or a
// limit is reached.
Session run_sandbox(const Settings& settings, Clock::time_point started) {
    Session session;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {"sandbox-error", "no pipes", 0};
    }
    const std::vector<std::string> command = bwrap_command(settings);
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) return {"sandbox-error", "cannot fork", 0};
    if (child == 0) become_sandbox(settings, out[1], err[1], argv.data());
    close(out[1]);
    close(err[1]);

    const auto idle_end = started + std::chrono::seconds(settings.idle);
    const auto wall_end = started + std::chrono::seconds(settings.wall);
    bool heard = false;  // the player has sent something (or closed)
    bool out_open = true;
    bool err_open = true;
    std::string killed_for;
    while (out_open || err_open) {
        const auto now = Clock::now();
        const auto deadline = heard ? wall_end : std::min(idle_end, wall_end);
        if (now >= deadline) {
            killed_for = heard || wall_end <= idle_end ? "wall" : "idle";
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            break;
        }
        pollfd watched[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                             {err_open ? err[0] : -1, POLLIN, 0},
                             {heard ? -1 : STDIN_FILENO, POLLIN, 0}};
        const auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (poll(watched, 3, static_cast<int>(std::min<long long>(wait_ms, 60000))) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[2].revents != 0) heard = true;
        char buffer[16384];
        if (watched[0].revents != 0) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                out_open = false;
            } else if (write_all(STDOUT_FILENO, {buffer, static_cast<std::size_t>(got)})) {
                session.sent += static_cast<std::size_t>(got);
            }
        }
        if (watched[1].revents != 0) {
            const ssize_t got = read(err[0], buffer, sizeof buffer);
            if (got <= 0) {
                err_open = false;
            } else if (session.detail.size() < 200) {
                session.detail.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(out[0]);
    close(err[0]);

    // bubblewrap ends with its child's status, 128 + N when signal N ended
    // it; RLIMIT_CPU's hard limit is SIGKILL, running out of address space
    // ends in std::bad_alloc and so SIGABRT.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!killed_for.empty()) {
        session.outcome = killed_for;
    } else if (code == 0) {
        session.outcome = session.sent > challenge::kPrompt.size() ? "solved" : "answered";
    } else if (code == 128 + SIGKILL || code == 128 + SIGXCPU) {
        session.outcome = "cpu-limit";
    } else if (code == 128 + SIGABRT) {
        session.outcome = "memory-limit";
    } else if (code == 1 && session.detail.starts_with("bwrap:")) {
        session.outcome = "sandbox-error";
    } else if (code == 126) {
        session.outcome = "sandbox-error";
        session.detail = "cannot take on the limits or the user";
    } else {
        session.outcome =
            code > 128 ? "signal-" + std::to_string(code - 128) : "exit-" + std::to_string(code);
    }
    if (session.outcome != "sandbox-error") session.detail.clear();
    return session;
}

// "2026-12-15T09:17:43.123Z"
std::string utc_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

// A logfmt value: quoted, with quotes, backslashes and line ends escaped,
// when it holds anything but plain characters.
std::string logfmt_value(const std::string& value) {
    if (!value.empty() && value.find_first_of(" =\"\\\n\r\t") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r' || c == '\t') {
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// One line, in one write(2) so that lines of concurrent sessions never mix.
// Never on standard error, which is the player's connection.
void log_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs one sandboxed challenge process for the player on standard input."};
    Settings settings;
    app.add_option("--dir", settings.dir, "Directory with corpus.txt and flag")->required();
    app.add_option("--binary", settings.binary, "The challenge binary")->required();
    app.add_option("--uid", settings.uid, "The service's user")
        ->required()
        ->check(CLI::PositiveNumber);
    app.add_option("--gid", settings.gid, "The service's group")
        ->required()
        ->check(CLI::PositiveNumber);
    app.add_option("--log", settings.log, "File or FIFO for the log line");
    app.add_option("--sessions", settings.sessions, "Directory of running sessions");
    app.add_flag("--dynamic", settings.dynamic, "The binary needs the system's libraries");
    app.add_option("--idle", settings.idle, "Seconds to wait for the message")
        ->check(CLI::PositiveNumber);
    app.add_option("--wall", settings.wall, "Seconds a process may run")
        ->check(CLI::PositiveNumber);
    app.add_option("--cpu", settings.cpu, "CPU seconds")->check(CLI::PositiveNumber);
    app.add_option("--memory", settings.memory, "Address space in bytes")
        ->check(CLI::PositiveNumber);
    app.add_option("--files", settings.files, "Open files")->check(CLI::PositiveNumber);
    app.add_option("--procs", settings.procs, "Processes of the service's user")
        ->check(CLI::PositiveNumber);
    app.add_option("--pow", settings.pow, "Difficulty of a proof of work asked first (0: none)")
        ->check(CLI::Range(0u, proof_of_work::kMaxDifficulty));
    // Errors go to the log, never to standard error: that is the player.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        log_line(settings.log, "time=" + utc_now() + " outcome=launch-error detail=" +
                                   logfmt_value(error.what()) + "\n");
        return 2;
    }
    const Clock::time_point started = Clock::now();
    const std::string peer = peer_of(STDIN_FILENO);

    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // A player who stops reading cannot hold this process past the idle limit.
    const timeval send_limit{settings.idle, 0};
    setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

    const std::string registered =
        settings.sessions.empty() ? "" : settings.sessions + "/" + std::to_string(getpid());
    if (!registered.empty()) close(open(registered.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

    Session session;
    std::string pow = "none";
    if (settings.pow > 0) {
        session.outcome = ask_proof_of_work(settings, started, session);
        pow = session.outcome.empty() ? "passed" : "failed";
    }
    if (session.outcome.empty()) {
        const std::size_t asked = session.sent;
        // The limits count from the prompt, not from the proof of work.
        session = run_sandbox(settings, Clock::now());
        session.sent += asked;
    }
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::string line = "time=" + utc_now() + " peer=" + peer + " outcome=" + session.outcome +
                       " duration_ms=" + std::to_string(duration) +
                       " sent=" + std::to_string(session.sent) + " pow=" + pow;
    if (!session.detail.empty()) line += " detail=" + logfmt_value(session.detail);
    log_line(settings.log, line + "\n");
    if (!registered.empty()) unlink(registered.c_str());
    return 0;
}
