// The service from start to stop.
//
// Before it listens it checks everything it can: the options, the service's
// user, the flag, the addresses (bound at once, so that a port in use is a
// start-up failure and not a silent one), the runtime directory, a full pool
// of sandboxes that each wrote exactly the prompt and, when given, one
// message judged to the flag. Any failure is one line and status 1, before
// the banner. Then it accepts until SIGTERM or SIGINT, and stops in one
// place: no new connections, running judgements get the grace time, the
// rest are closed with their lines, the runtime directory goes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "challenge.h"
#include "fano/fano.h"
#include "server/connection_manager.h"
#include "server/lines.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/metrics_endpoint.h"
#include "server/runtime_dir.h"
#include "server/sandbox_pool.h"
#include "server/seccomp_filter.h"
#include "server/settings.h"

namespace server {
namespace {

using asio::ip::tcp;

// A reason not to start.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Descriptors the listener keeps for itself besides connections: the log,
// the listening sockets, the figures, and four for every sandbox (its
// process and three pipes).
constexpr rlim_t kOwnDescriptors = 64;
constexpr rlim_t kDescriptorsPerSandbox = 4;
// How often the flag file is looked at for a new flag.
constexpr std::chrono::seconds kFlagCheck{1};
// A pause after the system refuses to accept (out of descriptors), so that
// the loop does not spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct Account {
    uid_t uid;
    gid_t gid;
};

// Whether process `pid` (a name in /proc) has ended and only waits to be
// reaped: where the host's init reaps slowly, a killed instance leaves
// these behind, and they run nothing.
bool is_zombie(int proc, const char* pid) {
    const int fd = openat(proc, (std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // gone already
    char stat[512];
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return true;
    stat[got] = '\0';
    const char* state = std::strrchr(stat, ')');
    return state != nullptr && state[1] == ' ' && state[2] == 'Z';
}

// Whether any live process runs as `uid`: such an account is shared with
// something else, whose processes the sandboxes could reach and whose
// process count they would share.
bool owns_processes(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        struct stat process {};
        if (fstatat(dirfd(proc), entry->d_name, &process, 0) == 0 && process.st_uid == uid &&
            !is_zombie(dirfd(proc), entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Another account that may read what the service's group may (the flag's
// copy): a member of `gid`, or an account whose own group it is. Empty
// when there is none.
std::string shares_group(const std::string& user, gid_t gid) {
    if (const group* found = getgrgid(gid); found != nullptr) {
        for (char** member = found->gr_mem; *member != nullptr; ++member) {
            if (user != *member) return *member;
        }
    }
    std::string other;
    setpwent();
    while (const passwd* account = getpwent()) {
        if (account->pw_gid == gid && user != account->pw_name) {
            other = account->pw_name;
            break;
        }
    }
    endpwent();
    return other;
}

Account service_account(const std::string& user) {
    if (user == "nobody") {
        throw StartError("--user nobody is shared by the whole host; give the service its own");
    }
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) throw StartError("no such user: " + user);
    if (account->pw_uid == 0) throw StartError("--user may not be root: " + user);
    if (owns_processes(account->pw_uid)) {
        throw StartError("the user " + user + " already runs processes; give the service its own");
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    if (const std::string other = shares_group(user, gid); !other.empty()) {
        throw StartError("the group of " + user + " is shared with " + other +
                         ", who could read the flag's copy; give the service a group of its own");
    }
    return {uid, gid};
}

// A flag file as read: its bytes (what the sandboxes are given), and why
// the flag rule refuses it, or why it cannot be read; no problem when it
// may be served. The problem never holds the flag's bytes.
struct FlagFile {
    std::string bytes;
    std::string problem;
};

FlagFile read_flag_file(const std::string& path) {
    std::string error;
    const std::optional<std::string> bytes = read_whole(path, error);
    if (!bytes) return {"", error};
    const challenge::Flag flag = challenge::read_flag(*bytes);
    if (!flag.problem.empty()) return {*bytes, "the flag in " + path + " " + flag.problem};
    return {*bytes, ""};
}

// "ADDRESS:PORT" or "[IPV6]:PORT".
tcp::endpoint endpoint_of(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw StartError("not ADDRESS:PORT: " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
        std::stoul(port) > 65535) {
        throw StartError("not ADDRESS:PORT: " + text);
    }
    return {address, static_cast<unsigned short>(std::stoul(port))};
}

// A listening socket; an IPv6 one for IPv6 only, so that IPv4 peers never
// show up as mapped addresses all in one /64.
tcp::acceptor listen_on(asio::io_context& io, const tcp::endpoint& endpoint, int backlog) {
    tcp::acceptor acceptor(io);
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(backlog, error);
    if (error) {
        std::string where = endpoint.address().to_string();
        if (endpoint.address().is_v6()) where = "[" + where + "]";
        throw StartError("cannot listen on " + where + ":" + std::to_string(endpoint.port()) +
                         ": " + error.message());
    }
    return acceptor;
}

// Reaps the listener's children that are not sandboxes of `pool`: a
// sandbox's bubblewrap may end before its own child (the sandbox's init),
// which then comes to the listener (a subreaper, or PID 1 in a container)
// to be reaped. Left as zombies, they would count against the service
// user's process cap until no sandbox could start.
void reap_orphans(const SandboxPool* pool) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        for (pid_t child = 0; children >> child;) {
            if (pool == nullptr || !pool->owns(child)) waitpid(child, nullptr, WNOHANG);
        }
    }
    closedir(tasks);
}

// Raises the open-files limit to its hard limit; returns what it is now.
rlim_t raise_open_files() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

// Whether bubblewrap can cap the sandbox's user namespaces at the one it
// makes (--disable-userns writes the sandbox's own max_user_namespaces).
// Container runtimes mount /proc/sys read-only, and then it cannot; the
// seccomp filter forbids every clone, unshare and setns anyway, so nested
// namespaces stay out either way.
bool can_disable_user_namespaces() {
    return access("/proc/sys/user/max_user_namespaces", W_OK) == 0;
}

// bubblewrap's command: new namespaces of every kind, the binary, the corpus
// and the flag read-only in an empty root, the seccomp filter on
// descriptor 3.
std::vector<std::string> bubblewrap_command(const Settings& settings, const RuntimeDir& runtime) {
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--unshare-all", "--unshare-user"};
    if (can_disable_user_namespaces()) argv.emplace_back("--disable-userns");
    argv.insert(argv.end(), {"--die-with-parent", "--new-session", "--clearenv", "--seccomp", "3",
                             "--ro-bind", runtime.at("challenge"), "/challenge", "--dir", "/srv"});
    if (settings.dynamic) {
        for (const char* part : {"--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                                 "--symlink", "usr/lib64", "/lib64"}) {
            argv.emplace_back(part);
        }
    }
    argv.insert(argv.end(), {"--ro-bind", runtime.at(challenge::kCorpusPath), "/srv/corpus.txt",
                             "--ro-bind", runtime.at("flag"), "/srv/flag", "--chdir", "/srv",
                             "--remount-ro", "/", "/challenge"});
    return argv;
}

std::string flag_reply(const std::string& flag) { return flag + "\n"; }

std::string listener_text(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// A process of the service's user whose only job is to outlive the
// listener by a moment: when the listener ends, however it ends, it ends
// every process of that user. bubblewrap's own parent-death signal misses a
// sandbox still being set up when its bubblewrap dies (its inner process has
// not asked for the signal yet, and waits for ever); the user is the
// service's own, so nothing else runs as it. Only async-signal-safe calls
// after the fork.
pid_t start_watchdog(const Account& account) {
    const pid_t listener = getpid();
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    const pid_t child = fork();
    if (child != 0) {
        if (child < 0) throw StartError(std::string("cannot fork: ") + std::strerror(errno));
        return child;
    }
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const bool ready = syscall(SYS_close_range, 3U, ~0U, 0U) == 0 && setsid() >= 0 &&
                       setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 &&
                       setuid(account.uid) == 0 && prctl(PR_SET_PDEATHSIG, SIGTERM) == 0;
    if (ready && getppid() == listener) {
        int received = 0;
        sigwait(&ending, &received);
    }
    kill(-1, SIGKILL);
    _exit(0);
}

// Each sandbox runs in a session of its own, and where the kernel groups
// scheduling by session (autogroup, on by default on Debian) every one of
// them weighs as much as the listener: a crowd of judgements would starve
// the prompts. So the listener's group weighs more. Where there is no
// autogroup this changes nothing.
void favour_the_listener() {
    const int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "-10", 3);
    close(fd);
}

// Whether `account` may read `path`: the runtime directory must be within
// the service user's reach, which a --runtime-parent of mode 0700 is not.
bool reaches(const Account& account, const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        const bool can = setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 &&
                         setuid(account.uid) == 0 && access(path.c_str(), R_OK) == 0;
        _exit(can ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class Service {
public:
    Service(const Settings& settings, asio::io_context& io, LogWriter& log)
        : settings_(settings),
          io_(io),
          log_(log),
          signals_(io, SIGTERM, SIGINT),
          children_(io, SIGCHLD),
          flag_timer_(io),
          grace_timer_(io),
          accept_pause_(io) {}

    void start();
    bool run_until_stopped();

private:
    struct Listener {
        tcp::acceptor acceptor;
        std::string name;  // "players" or "probe"
    };
    void install_copies();
    void make_pool(const Account& account);
    void wait_for(const bool& done);
    void check_message();
    void print_banner(rlim_t open_files) const;
    void accept(Listener& listener);
    void admit(tcp::socket socket, const tcp::endpoint& from, const std::string& listener);
    void refuse(tcp::socket& socket, const Peer& peer, const std::string& listener,
                const std::string& outcome);
    void watch_flag();
    void take_flag(const std::string& bytes);
    void refuse_flag(const FlagFile& file);
    void watch_children();
    void stop();
    std::string figures() const;

    const Settings& settings_;
    asio::io_context& io_;
    LogWriter& log_;
    Metrics metrics_;
    std::optional<RuntimeDir> runtime_;
    std::string flag_;
    unsigned generation_ = 0;
    // The mounted flag that was refused last (its problem and bytes), so
    // that each refused content is logged and counted once; empty while the
    // mounted flag is the one served.
    std::string refused_;
    std::unique_ptr<SandboxPool> pool_;
    ConnectionManager manager_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
    asio::signal_set signals_;
    asio::signal_set children_;
    asio::steady_timer flag_timer_;
    asio::steady_timer grace_timer_;
    asio::steady_timer accept_pause_;
    std::size_t max_connections_ = 0;
    std::optional<Account> account_;
    pid_t watchdog_ = 0;
    bool stopping_ = false;
    bool stopped_ = false;
};

void Service::start() {
    // Orphans come to the listener, not to the host's init: see reap_orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    watch_children();
    const Account account = service_account(settings_.user);
    const FlagFile flag = read_flag_file(settings_.flag);
    if (!flag.problem.empty()) throw StartError(flag.problem);
    flag_ = flag.bytes;
    account_ = account;
    watchdog_ = start_watchdog(account);

    for (const std::string& address : settings_.binds) {
        asio::error_code error;
        const asio::ip::address parsed = asio::ip::make_address(address, error);
        if (error) throw StartError("not an IP address: " + address);
        listeners_.push_back(std::make_unique<Listener>(
            Listener{listen_on(io_, {parsed, static_cast<unsigned short>(settings_.port)},
                               settings_.backlog),
                     "players"}));
    }
    if (!settings_.probe_bind.empty()) {
        const tcp::endpoint probe = endpoint_of(settings_.probe_bind);
        if (!probe.address().is_loopback()) {
            throw StartError("--probe-bind must be a loopback address: " + settings_.probe_bind);
        }
        listeners_.push_back(std::make_unique<Listener>(
            Listener{listen_on(io_, probe, settings_.backlog), "probe"}));
    }
    if (!settings_.metrics_bind.empty()) {
        metrics_endpoint_ = std::make_unique<MetricsEndpoint>(
            listen_on(io_, endpoint_of(settings_.metrics_bind), 64), [this] { return figures(); });
    }

    const rlim_t open_files = raise_open_files();
    const rlim_t reserved = kOwnDescriptors + kDescriptorsPerSandbox * settings_.sandboxes.most;
    if (open_files <= reserved) {
        throw StartError("the open-files limit (" + std::to_string(open_files) +
                         ") leaves no room for connections; raise it or lower --max-sandboxes");
    }
    max_connections_ = std::min<std::size_t>(settings_.max_connections, open_files - reserved);

    std::string error;
    std::optional<RuntimeDir> made =
        RuntimeDir::make(settings_.runtime_parent, settings_.port, account.gid, error);
    if (!made) throw StartError(error);
    runtime_.emplace(std::move(*made));
    install_copies();
    if (!reaches(account, runtime_->at(challenge::kCorpusPath))) {
        throw StartError("the user " + settings_.user + " cannot reach " + runtime_->path() +
                         "; give --runtime-parent (or TMPDIR) a directory it may enter");
    }
    make_pool(account);
    check_message();
    if (settings_.check_only) {
        log_.write("serve: the challenge is ready to serve " + settings_.dir);
        pool_->stop([this] { stopped_ = true; });
        wait_for(stopped_);
        return;
    }
    print_banner(open_files);

    signals_.async_wait([this](const asio::error_code& cancelled, int) {
        if (!cancelled) stop();
    });
    for (auto& listener : listeners_) accept(*listener);
    if (metrics_endpoint_) metrics_endpoint_->start();
    watch_flag();
}

void Service::install_copies() {
    std::string error;
    const auto binary = read_whole(settings_.binary, error);
    if (!binary) throw StartError(error);
    const auto corpus = read_whole(settings_.dir + "/" + challenge::kCorpusPath, error);
    if (!corpus) throw StartError(error);
    if (!runtime_->install("challenge", *binary, 0750, error) ||
        !runtime_->install(challenge::kCorpusPath, *corpus, 0640, error) ||
        !runtime_->install("flag", flag_, 0640, error)) {
        throw StartError(error);
    }
}

void Service::make_pool(const Account& account) {
    std::string error;
    SandboxPlan plan;
    const auto seccomp = seccomp_program(error);
    if (!seccomp) throw StartError(error);
    plan.seccomp = *seccomp;
    plan.argv = bubblewrap_command(settings_, *runtime_);
    plan.uid = account.uid;
    plan.gid = account.gid;
    plan.cpu_seconds = settings_.cpu_seconds;
    plan.memory_bytes = settings_.memory_bytes;
    plan.open_files = settings_.open_files;
    // Three processes a sandbox (bubblewrap, its init, the challenge) and
    // one more while bubblewrap sets up; sandboxes that just ended still
    // count while the kernel tears them down.
    plan.processes = 4 * settings_.sandboxes.most + 16;
    pool_ = std::make_unique<SandboxPool>(
        io_, std::move(plan), std::string(challenge::kPrompt), settings_.sandboxes,
        [this](const std::string& fields) { log_.write("time=" + utc_now() + " " + fields); });
    pool_->retire_before(generation_, flag_reply(flag_));

    bool primed = false;
    std::string failure;
    pool_->prime([&](const std::string& reason) {
        failure = reason;
        primed = true;
    });
    wait_for(primed);
    if (!failure.empty()) {
        throw StartError("a sandboxed challenge did not write the prompt: " + failure);
    }
}

// Runs the event loop until `done`; only before the service listens.
void Service::wait_for(const bool& done) {
    while (!done && io_.run_one() > 0) {
    }
    if (!done) throw StartError("the event loop ran dry before the sandboxes were ready");
}

// Solves the challenge once, as a player would, through a sandbox under the
// limits: the passage encoded with the corpus's code must get the flag.
void Service::check_message() {
    if (settings_.check_passage.empty()) return;
    std::string error;
    const auto passage_file = read_whole(settings_.check_passage, error);
    if (!passage_file) throw StartError(error);
    const challenge::Passage passage = challenge::read_passage(*passage_file);
    if (!passage.problem.empty()) {
        throw StartError("the passage in " + settings_.check_passage + " " + passage.problem);
    }
    const auto corpus = read_whole(runtime_->at(challenge::kCorpusPath), error);
    if (!corpus) throw StartError(error);
    const std::string message = Fano(*corpus).Encode(passage.text);

    bool done = false;
    Verdict verdict;
    std::uint64_t ticket = 0;
    const bool asked = pool_->request(
        [&](std::shared_ptr<Sandbox> sandbox) {
            if (!sandbox) {
                verdict.outcome = "sandbox-error";
                done = true;
                return;
            }
            sandbox->judge(
                message.substr(0, challenge::kReadSize), [](std::string_view) {},
                [&, sandbox](const Verdict& judged) {
                    verdict = judged;
                    done = true;
                });
        },
        ticket);
    if (!asked) throw StartError("no sandbox for the check");
    wait_for(done);
    if (verdict.outcome != "solved") {
        throw StartError("the sandboxed challenge does not hand out the flag for the passage of " +
                         settings_.check_passage + " (outcome " + verdict.outcome +
                         (verdict.detail.empty() ? "" : ", " + verdict.detail) +
                         "); is the binary built for this passage?");
    }
}

void Service::print_banner(rlim_t open_files) const {
    std::string addresses;
    for (const auto& listener : listeners_) {
        if (!addresses.empty()) addresses += ", ";
        addresses += listener->name + " " + listener_text(listener->acceptor.local_endpoint());
    }
    if (!settings_.public_address.empty()) {
        addresses += "; players dial " + settings_.public_address;
    }
    log_.write("serve: serving " + settings_.dir + " on " + addresses);
    const auto seconds = [](std::chrono::milliseconds time) {
        return std::to_string(std::chrono::duration<double>(time).count()).erase(5) + "s";
    };
    log_.write("serve: connections " + std::to_string(max_connections_) + " (open files " +
               std::to_string(open_files) + "), per peer " + std::to_string(settings_.per_peer) +
               ", warm " + std::to_string(settings_.sandboxes.warm) + ", sandboxes " +
               std::to_string(settings_.sandboxes.most) + ", idle " +
               seconds(settings_.session.idle) + ", wall " + seconds(settings_.session.wall) +
               ", cpu " + std::to_string(settings_.cpu_seconds) + "s, memory " +
               std::to_string(settings_.memory_bytes) + ", user " + settings_.user +
               ", proof of work " + std::to_string(settings_.session.pow));
    if (!can_disable_user_namespaces()) {
        log_.write(
            "serve: /proc/sys is read-only here: nested user namespaces are refused by the "
            "seccomp filter alone");
    }
    if (metrics_endpoint_)
        log_.write("serve: figures on http://" + settings_.metrics_bind + "/metrics");
    for (const std::string& line : settings_.banner) log_.write("serve: " + line);
}

void Service::accept(Listener& listener) {
    auto from = std::make_shared<tcp::endpoint>();
    listener.acceptor.async_accept(*from, [this, &listener, from](const asio::error_code& error,
                                                                  tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (stopping_) {
            if (!error) {
                refuse(socket, describe(*from, settings_.ipv6_prefix), listener.name, "stopped");
            }
            return;
        }
        if (error) {
            // Out of descriptors, most likely: wait, rather than spin.
            accept_pause_.expires_after(kAcceptPause);
            accept_pause_.async_wait([this, &listener](const asio::error_code& cancelled) {
                if (!cancelled && !stopping_) accept(listener);
            });
            return;
        }
        admit(std::move(socket), *from, listener.name);
        accept(listener);
    });
}

// The peer's address is the one accept gave, so a peer that resets at once
// is still logged by its address.
void Service::admit(tcp::socket socket, const tcp::endpoint& from, const std::string& listener) {
    const Peer peer = describe(from, settings_.ipv6_prefix);
    if (manager_.size() >= max_connections_) {
        refuse(socket, peer, listener, "busy");
    } else if (listener == "players" && !manager_.peer_has_room(peer.key, settings_.per_peer)) {
        refuse(socket, peer, listener, "refused-per-peer");
    } else if (pool_->broken()) {
        refuse(socket, peer, listener, "sandbox-error");
    } else {
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The probes' listener has no per-peer cap, and takes no player's room.
        Peer counted = peer;
        if (listener != "players") counted.key.clear();
        manager_.start(std::make_shared<Connection>(std::move(socket), counted, listener,
                                                    settings_.session,
                                                    Services{*pool_, metrics_, log_, manager_}));
    }
}

// The busy line at once, and a close: a refused connection costs nothing
// after this.
void Service::refuse(tcp::socket& socket, const Peer& peer, const std::string& listener,
                     const std::string& outcome) {
    asio::error_code error;
    socket.non_blocking(true, error);
    const std::size_t sent = socket.write_some(asio::buffer(kBusyLine), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
    socket.close(error);
    log_.write("time=" + utc_now() + " peer=" + peer.text + " outcome=" + outcome +
               " duration_ms=0 sent=" + std::to_string(sent) + " pow=none listener=" + listener);
    metrics_.count(listener, outcome);
}

void Service::watch_children() {
    children_.async_wait([this](const asio::error_code& cancelled, int) {
        if (cancelled) return;
        reap_orphans(pool_.get());
        // A watchdog that was killed is replaced: without it, a listener
        // that dies could leave a sandbox behind.
        if (account_ && !stopping_ && kill(watchdog_, 0) != 0) {
            try {
                watchdog_ = start_watchdog(*account_);
                log_.write("time=" + utc_now() + " event=watchdog-restarted");
            } catch (const StartError& failure) {
                log_.write("time=" + utc_now() +
                           " event=watchdog-lost detail=" + logfmt_value(failure.what()));
            }
        }
        watch_children();
    });
}

// The flag file is looked at every second. A rotated flag that the flag
// rule refuses, or that cannot be read, is never served: the previous flag
// stays, so that a bad rotation cannot take the event down.
void Service::watch_flag() {
    flag_timer_.expires_after(kFlagCheck);
    flag_timer_.async_wait([this](const asio::error_code& cancelled) {
        if (cancelled || stopping_) return;
        const FlagFile file = read_flag_file(settings_.flag);
        if (file.problem.empty()) {
            refused_.clear();
            if (file.bytes != flag_) take_flag(file.bytes);
        } else {
            refuse_flag(file);
        }
        watch_flag();
    });
}

// A new flag (a rotated secret: kubelet swaps a symlink) is copied in by
// rename, and sandboxes started with the old one are no longer handed out.
void Service::take_flag(const std::string& bytes) {
    std::string error;
    if (!runtime_->install("flag", bytes, 0640, error)) {
        log_.write("time=" + utc_now() + " event=flag-not-copied detail=" + logfmt_value(error));
        return;
    }
    flag_ = bytes;
    pool_->retire_before(++generation_, flag_reply(flag_));
    log_.write("time=" + utc_now() +
               " event=flag-changed generation=" + std::to_string(generation_));
}

// Logged and counted once for each refused content; `generation` names the
// flag still served.
void Service::refuse_flag(const FlagFile& file) {
    std::string key = file.problem + '\n' + file.bytes;
    if (key == refused_) return;
    refused_ = std::move(key);
    metrics_.count_flag_refused();
    log_.write("time=" + utc_now() + " event=flag-refused generation=" +
               std::to_string(generation_) + " reason=" + logfmt_value(file.problem));
}

void Service::stop() {
    if (stopping_) return;
    stopping_ = true;
    log_.write("time=" + utc_now() + " event=stopping");
    for (auto& listener : listeners_) {
        asio::error_code ignored;
        listener->acceptor.close(ignored);
    }
    flag_timer_.cancel();
    accept_pause_.cancel();
    grace_timer_.expires_after(
        std::chrono::milliseconds(static_cast<long long>(settings_.grace_seconds * 1000)));
    grace_timer_.async_wait([this](const asio::error_code& cancelled) {
        if (!cancelled) manager_.stop_now();
    });
    manager_.stop([this] {
        grace_timer_.cancel();
        pool_->stop([this] {
            if (metrics_endpoint_) metrics_endpoint_->stop();
            stopped_ = true;
            io_.stop();
        });
    });
}

bool Service::run_until_stopped() {
    if (!stopped_) io_.run();
    return stopped_;
}

std::string Service::figures() const {
    Gauges gauges;
    gauges.connections = manager_.size();
    gauges.waiting_messages = pool_->waiting();
    gauges.warm_sandboxes = pool_->warm();
    gauges.running_sandboxes = pool_->running();
    gauges.log_lines_dropped = log_.dropped();
    gauges.flag_refused = !refused_.empty();
    return metrics_.render(gauges);
}

}  // namespace

int serve(const Settings& settings) {
    std::signal(SIGPIPE, SIG_IGN);
    favour_the_listener();
    asio::io_context io(1);
    LogWriter log(STDERR_FILENO);
    try {
        Service service(settings, io, log);
        service.start();
        return service.run_until_stopped() ? 0 : 1;
    } catch (const StartError& failure) {
        log.write(std::string("fano-server: ") + failure.what());
        return 1;
    }
}

}  // namespace server
