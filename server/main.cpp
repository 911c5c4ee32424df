// fano-server: the challenge's TCP service. One process holds every
// connection; a sandboxed challenge process exists only while a message is
// judged. deploy/serve builds and checks a deployment, then runs this.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pow/pow.h"
#include "server/settings.h"
#include "server/supervisor/accounts.h"
#include "server/supervisor/addresses.h"
#include "teams/teams.h"

namespace {

std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// An address or prefix for --proxy-from: empty when it is one; else why not.
std::string proxy_source_problem(const std::string& text) {
    std::string why;
    server::parse_prefix(text, why);
    return why;
}

// The players' solver takes about 6 ms a step on a fast machine; slower
// laptops get room on top of a fixed ten seconds.
double default_pow_timeout(unsigned difficulty) { return 10.0 + 0.030 * difficulty; }

// A challenge's name as tickets and team flags bind it.
std::string name_problem(const std::string& name) {
    const std::string why = teams::name_problem(name);
    return why.empty() ? "" : "the challenge's name " + why;
}

// The key files read as the start reads them, each into memory cleared at
// once: a problem names the file, never its bytes.
std::string team_key_problem(const std::string& path) { return teams::load_key(path).problem; }
std::string gzctf_key_problem(const std::string& path) {
    return teams::load_gzctf_key(path).problem;
}

bool given(int argc, char** argv, std::string_view option) {
    return std::find(argv + 1, argv + argc, option) != argv + argc;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the starting shell or service manager left open (a file
    // opened for writing, a socket) is no business of a root process nor
    // of those it starts: every descriptor past the standard three goes
    // before anything is opened, as OpenSSH's daemon does.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // Standard descriptors that are closed would be taken by the first
    // sockets and pipes, and then written to as if they were the log.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return 1;
    }
    CLI::App app{
        "Serves the challenge on TCP: a listener without privilege holds every connection, a\n"
        "spawner starts sandboxes, and a fresh challenge process in a sandbox judges each\n"
        "message. Logs one logfmt line per connection on standard error. Started as root, the\n"
        "listener runs as --listener-user, the spawner and sandboxes as --user; started\n"
        "without root, all run as the starting user."};
    server::Settings settings;
    const bool without_root = supervisor::without_root();
    double idle = 60;
    double wall = 10;
    double queue_wait = 5;
    double pow_timeout = -1;
    double start_timeout = 10;
    std::vector<std::string> binds;
    std::vector<std::string> proxy_from;
    // --check-args checks the values of a command line meant for another
    // machine (a pod's): the files it names are that machine's, so none is
    // required or looked for here.
    bool check_args = false;
    const bool here = !given(argc, argv, "--check-args");
    const CLI::Validator existing_directory = CLI::ExistingDirectory.active(here);
    const CLI::Validator existing_file = CLI::ExistingFile.active(here);

    app.add_option("--dir", settings.dir, "Deployment directory holding corpus.txt")
        ->required(here)
        ->check(existing_directory);
    // Printing the sandbox's command reads no flag.
    app.add_option("--flag", settings.flag, "The flag file; watched, a new flag is served")
        ->required(here && !given(argc, argv, "--print-sandbox-command"));
    app.add_option("--binary", settings.binary, "The challenge binary built for the passage")
        ->required(here)
        ->check(existing_file);
    app.add_flag("--dynamic", settings.dynamic, "The binary needs the system's libraries");
    auto* user = app.add_option("--user", settings.user,
                                "The service's own user that sandboxes run as (root only)")
                     ->capture_default_str();
    app.add_option("--bind", binds, "Address to listen on, IPv4 or IPv6; repeatable")
        ->default_str("127.0.0.1");
    app.add_option("--port", settings.port, "TCP port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    app.add_option("--public-address", settings.public_address,
                   "HOST:PORT players dial (a load balancer's, say), for the banner")
        ->check(server::public_address_problem);
    app.add_option("--probe-bind", settings.probe_bind,
                   "Loopback ADDRESS:PORT for health probes: no ticket, no proof of work, no "
                   "per-peer cap, logged as listener=probe");
    app.add_option("--proxy-from", proxy_from,
                   "Address or prefix of a load balancer whose connections start with a PROXY "
                   "header (v1 or v2) naming the player; repeatable. Only these may send one")
        ->check(proxy_source_problem);
    app.add_option("--metrics", settings.metrics_bind,
                   "ADDRESS:PORT serving Prometheus figures at /metrics (off by default)");
    app.add_option("--backlog", settings.backlog, "Listen backlog")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    const auto parent_from = [&settings](const char* variable) {
        if (const char* parent = std::getenv(variable); parent != nullptr && *parent) {
            settings.runtime_parent = parent;
        }
    };
    parent_from("TMPDIR");
    // Started without root, the user's own runtime directory comes first:
    // no one else may enter it.
    if (without_root) parent_from("XDG_RUNTIME_DIR");
    app.add_option("--runtime-parent", settings.runtime_parent,
                   "Directory for the runtime copies (fano-serve-PORT inside; default TMPDIR, "
                   "or without root XDG_RUNTIME_DIR when set)")
        ->capture_default_str()
        ->check(existing_directory);
    app.add_option("--check-passage", settings.check_passage,
                   "Passage file: its message must get the flag in a sandbox before listening")
        ->check(existing_file);
    app.add_flag("--check-only", settings.check_only,
                 "Check everything, then stop without serving");
    app.add_option("--pow", settings.session.pow, "Proof-of-work difficulty; 0: none")
        ->capture_default_str()
        ->check(CLI::Range(0u, proof_of_work::kMaxDifficulty));
    app.add_option("--pow-timeout", pow_timeout,
                   "Seconds to answer the proof of work (default: 10 + 0.03 x difficulty)")
        ->check(CLI::PositiveNumber);
    app.add_option("--idle", idle, "Seconds from the prompt to the message")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--wall", wall, "Seconds a judgement may take from the message")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--cpu", settings.cpu_seconds, "CPU seconds per sandbox")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    app.add_option("--memory", settings.memory_bytes, "Address space per sandbox, bytes")
        ->capture_default_str()
        ->check(CLI::Range(1 << 20, 1 << 30));
    app.add_option("--files", settings.open_files, "Open files per sandboxed process")
        ->capture_default_str()
        ->check(CLI::Range(4, 1024));
    app.add_option("--max-connections", settings.max_connections,
                   "Connections at once (limited by open files); past it, the busy line")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--per-peer", settings.session.per_peer,
                   "Connections at once per IPv4 address or IPv6 prefix; past it, the busy line")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--ipv6-prefix", settings.session.ipv6_prefix,
                   "IPv6 prefix length --per-peer counts by")
        ->capture_default_str()
        ->check(CLI::Range(1, 128));
    app.add_option("--warm", settings.sandboxes.warm, "Sandboxes kept ready")
        ->capture_default_str()
        ->check(CLI::Range(0, 4096));
    app.add_option("--max-sandboxes", settings.sandboxes.most, "Sandboxes alive at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    app.add_option("--queue", settings.sandboxes.queue, "Messages that may wait for a sandbox")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--queue-wait", queue_wait, "Seconds a message may wait; then the busy line")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--start-timeout", start_timeout,
                   "Seconds a sandboxed challenge may take to write its prompt")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 600.0));
    app.add_option("--grace", settings.grace_seconds,
                   "Seconds running judgements get when the service stops")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    auto* listener_user =
        app.add_option("--listener-user", settings.listener_user,
                       "The listener's own user, which reads players' bytes and holds nothing "
                       "else (root only)")
            ->capture_default_str();
    app.add_option("--init", settings.init_binary,
                   "The sandboxes' init (default: fano-slot-init beside this program)");
    app.add_option("--slot-messages", settings.slot_messages,
                   "Messages a sandbox's namespaces serve before they are made anew")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--slot-seconds", settings.slot_seconds,
                   "Seconds a sandbox's namespaces serve before they are made anew")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    app.add_flag("--fresh-namespaces", settings.fresh_namespaces,
                 "New namespaces for every message (slower; the same isolation argument)");
    app.add_flag("--print-sandbox-command", settings.print_sandbox_command,
                 "Print bubblewrap's command for a sandbox of --dir and --binary, one argument "
                 "a line, and stop");
    app.add_flag("--test-exec-after-start", settings.test_exec_after_start,
                 "For tests: the listener tries to run a program once it serves")
        ->group("");
    unsigned test_stall_ms = 0;
    app.add_option("--test-stall-ms", test_stall_ms,
                   "For tests: each GET /test-stall on --metrics blocks the listener this long")
        ->check(CLI::Range(1u, 10000u))
        ->group("");
    double ticket_timeout = 30;
    app.add_option("--team-key", settings.team_key,
                   "The event's team key (32 to 1024 random bytes): the players' entry asks a "
                   "team's ticket first, and a solve gets the team's own flag")
        ->check(CLI::Validator(team_key_problem, "FILE").active(here));
    app.add_option("--challenge", settings.challenge_name,
                   "The name that binds tickets and team flags; challenges sharing a team key "
                   "need different names")
        ->capture_default_str()
        ->check(name_problem);
    app.add_option("--gzctf-key", settings.gzctf_key,
                   "A GZCTF game's public key file (base64): its team tokens pass as tickets; "
                   "alone, without --team-key, the base flag is served")
        ->check(CLI::Validator(gzctf_key_problem, "FILE").active(here));
    app.add_option("--per-team", settings.session.per_team,
                   "With tickets: connections at once per team; past it, the busy line")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--ticket-timeout", ticket_timeout, "With tickets: seconds to send the ticket")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--banner", settings.banner, "A line to print after the banner; repeatable");
    app.add_flag("--check-args", check_args,
                 "Check the options' values, print nothing and stop; no file they name needs "
                 "to exist");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);
        std::cerr << "fano-server: " << error.what() << " (--help lists the options)\n";
        return 1;
    }
    if (!binds.empty()) settings.binds = binds;
    for (const std::string& source : proxy_from) {
        std::string why;
        settings.proxy_from.push_back(*server::parse_prefix(source, why));
    }
    // Started without root there is no account to switch to: a name given
    // must be the starting user's, and the defaults do not apply.
    if (without_root) {
        if (user->count() == 0) settings.user.clear();
        if (listener_user->count() == 0) settings.listener_user.clear();
    }
    if (settings.sandboxes.warm > settings.sandboxes.most) {
        std::cerr << "fano-server: --warm is more than --max-sandboxes\n";
        return 1;
    }
    // Read by the start's own rules, so that --check-args refuses what the
    // start would.
    if (const std::string why = server::address_problem(settings); !why.empty()) {
        std::cerr << "fano-server: " << why << "\n";
        return 1;
    }
    if (check_args) return 0;
    settings.session.idle = milliseconds(idle);
    settings.session.wall = milliseconds(wall);
    settings.session.queue_wait = milliseconds(queue_wait);
    settings.start_timeout = milliseconds(start_timeout);
    settings.session.ticket_timeout = milliseconds(ticket_timeout);
    settings.test_stall = std::chrono::milliseconds(test_stall_ms);
    settings.session.pow_timeout =
        milliseconds(pow_timeout > 0 ? pow_timeout : default_pow_timeout(settings.session.pow));
    return server::serve(settings);
}
