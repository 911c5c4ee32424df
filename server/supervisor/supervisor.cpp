// The supervisor: the process that starts the service, keeps whatever
// privilege remains, and reads no player's byte.
//
// Before anything serves it checks what it can: the options, the accounts,
// the flag, the addresses (bound at once, so that a port in use is a
// start-up failure), the runtime directory and its copies. Then it starts
// three processes and watches them:
//   the watchdog, of the sandboxes' account, whose only job is to end
//     every process of that account when it is told to or when the
//     supervisor dies;
//   the spawner, of the sandboxes' account, which alone starts sandboxes;
//   the listener, of its own account, which faces the players.
// A spawner that dies is replaced (its sandboxes ended first, through the
// watchdog); players meanwhile get the busy line. The flag file is looked
// at every second, and a new flag is copied in and told to the listener.
// When the listener ends, however it ends, everything else ends too.
//
// Started without root there are no accounts to switch to and no
// watchdog: every process runs as the starting user, and kill(-1) would end
// the operator's own processes. The spawner is ended by its id instead, and
// the supervisor, a subreaper then, waits for whatever it leaves (README,
// "Starting without root").
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "challenge.h"
#include "fano/fano.h"
#include "server/channel.h"
#include "server/listener/listener.h"
#include "server/log.h"
#include "server/seccomp_filter.h"
#include "server/settings.h"
#include "server/spawner/bubblewrap.h"
#include "server/spawner/spawner.h"
#include "server/supervisor/accounts.h"
#include "server/supervisor/protocol.h"
#include "server/supervisor/runtime_dir.h"

namespace server {
namespace {

using asio::ip::tcp;
using supervisor::Account;

struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Descriptors the listener keeps for itself besides connections: the log,
// the listening sockets, its sockets to the others, and three for every
// sandbox lent to it (the challenge's pipes).
constexpr rlim_t kOwnDescriptors = 64;
constexpr rlim_t kDescriptorsPerSandbox = 3;
// How often the flag file is looked at for a new flag.
constexpr std::chrono::seconds kFlagCheck{1};
// How long the listener may take to stop past its grace time.
constexpr std::chrono::seconds kStopMargin{2};

// How long a line of the supervisor's waits for a log reader that has
// stalled before it is dropped: the supervisor must still end the listener
// on time.
constexpr int kLogWaitMs = 500;

// The supervisor logs little, and before its children exist it must hold
// no thread (they are forked): one write per line, once the log can take
// one without blocking (a pipe with room takes a short line whole).
void say(const std::string& line) {
    const std::string whole = line + "\n";
    pollfd log{STDERR_FILENO, POLLOUT, 0};
    if (poll(&log, 1, kLogWaitMs) != 1 || (log.revents & POLLOUT) == 0) return;
    (void)!write(STDERR_FILENO, whole.data(), whole.size());
}

void event(const std::string& fields) { say("time=" + utc_now() + " " + fields); }

// A flag file as read: its bytes, and why it may not be served (the flag
// rule refuses it, it cannot be read, it is too long to pass on); no
// problem when it may be. The problem never holds the flag's bytes.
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
    if (bytes->size() > supervisor::kMostFlag) {
        return {*bytes, "the flag in " + path + " is longer than " +
                            std::to_string(supervisor::kMostFlag) + " bytes"};
    }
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

// A listening socket, as a descriptor; an IPv6 one for IPv6 only, so that
// IPv4 peers never show up as mapped addresses all in one /64.
int listen_on(const tcp::endpoint& endpoint, int backlog) {
    asio::io_context scratch;
    tcp::acceptor acceptor(scratch);
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(backlog, error);
    if (error) {
        std::string where = endpoint.address().to_string();
        if (endpoint.address().is_v6()) where = "[" + where + "]";
        const std::string low_port =
            error == asio::error::access_denied
                ? " (ports below net.ipv4.ip_unprivileged_port_start need root or "
                  "CAP_NET_BIND_SERVICE)"
                : "";
        throw StartError("cannot listen on " + where + ":" + std::to_string(endpoint.port()) +
                         ": " + error.message() + low_port);
    }
    return acceptor.release();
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

// Each sandbox runs in a session of its own, and where the kernel groups
// scheduling by session (autogroup, on by default on Debian) every one of
// them weighs as much as the listener: a crowd of judgements would starve
// the prompts. So the supervisor's session, which the listener stays in,
// weighs more. Where there is no autogroup this changes nothing.
void favour_the_listener() {
    const int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "-10", 3);
    close(fd);
}

std::string beside_this_program(const std::string& name) {
    char self[4096];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return name;
    const std::string path(self, static_cast<std::size_t>(got));
    return path.substr(0, path.rfind('/') + 1) + name;
}

std::string init_binary(const Settings& settings) {
    return settings.init_binary.empty() ? beside_this_program("fano-slot-init")
                                        : settings.init_binary;
}

// The directory slots see as their working directory: corpus.txt and flag.
constexpr const char* kFilesDir = "srv";

std::string files_entry(const char* name) { return std::string(kFilesDir) + "/" + name; }

spawner::SlotPaths slot_paths(const Settings& settings, const RuntimeDir& runtime) {
    return {runtime.at("init"), runtime.at("challenge"), runtime.at(kFilesDir), settings.dynamic};
}

spawner::ChallengeLimits challenge_limits(const Settings& settings) {
    return {settings.cpu_seconds, settings.memory_bytes, settings.open_files};
}

// A slot's command over the deployment directory itself, for benchmarks
// and operators: what the spawner runs, with paths that exist outside it.
void print_sandbox_command(const Settings& settings) {
    const spawner::SlotPaths paths{init_binary(settings), settings.binary, settings.dir,
                                   settings.dynamic};
    for (const std::string& part : spawner::bubblewrap_command(paths, challenge_limits(settings))) {
        const std::string line = part + "\n";
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    }
}

// Without root the supervisor is a subreaper: a slot's bubblewrap whose
// spawner ended, or a slot's init whose bubblewrap did, is its child then.
// Each is dying already by its parent-death signal; it is killed anyway,
// and waited for, so that nothing the service started outlives it.
void end_adopted() {
    const std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    std::ifstream listed(children);
    for (pid_t child = 0; listed >> child;) kill(child, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

pid_t fork_or_throw() {
    const pid_t child = fork();
    if (child < 0) throw StartError(std::string("cannot fork: ") + std::strerror(errno));
    return child;
}

void pair(int (&ends)[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw StartError(std::string("no socket pair: ") + std::strerror(errno));
    }
}

// In a child just forked: dies with the supervisor, and makes sure the
// supervisor did not die before that was asked.
bool die_with(pid_t parent) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

class Supervisor {
public:
    explicit Supervisor(const Settings& settings) : settings_(settings) {}

    void prepare();
    int run();

private:
    struct Copy {
        std::string name;
        std::string bytes;
        mode_t mode;
    };
    void install_copies();
    bool put_copies(std::string& error);
    bool copies_intact() const;
    void keep_runtime();
    void stop_listener();
    void restart_spawner();
    std::string check_message() const;
    void start_watchdog();
    void end_watchdog();
    void end_spawner();
    void end_sandboxes();
    void start_spawner();
    void start_listener(ListenerStart start);
    void take_signals();
    void signal_listener(int signal_number) const;
    void child_ended(pid_t pid, int status);
    void read_listener();
    void check_flag();
    void take_flag(const std::string& bytes);
    void refuse_flag(const FlagFile& file);
    void tell_listener(supervisor::NoticeKind kind, const std::string& bytes, int fd = -1);
    void finish(int status);

    using Clock = std::chrono::steady_clock;

    const Settings& settings_;
    int signals_ = -1;  // a signalfd: SIGTERM, SIGINT and SIGCHLD, blocked
    std::optional<Clock::time_point> next_flag_check_;
    std::optional<Clock::time_point> kill_deadline_;
    bool finished_ = false;
    std::optional<RuntimeDir> runtime_;
    std::vector<Copy> copies_;
    bool lost_runtime_ = false;
    Account sandboxes_{};
    Account listener_account_{};
    spawner::Settings spawner_settings_;
    std::string flag_;
    unsigned generation_ = 0;
    std::string refused_;
    std::vector<int> listening_;
    int metrics_ = -1;
    int to_listener_ = -1;  // the supervisor's socket to the listener
    pid_t listener_ = 0;
    pid_t spawner_ = 0;
    pid_t watchdog_ = 0;
    bool serving_ = false;
    bool stopping_ = false;
    int status_ = 0;
    ListenerStart start_;
};

void Supervisor::prepare() {
    if (supervisor::without_root()) {
        sandboxes_ = supervisor::starting_account(settings_.user, settings_.listener_user);
        listener_account_ = sandboxes_;
    } else {
        sandboxes_ = supervisor::sandbox_account(settings_.user);
        listener_account_ = supervisor::listener_account(settings_.listener_user, sandboxes_);
    }
    const FlagFile flag = read_flag_file(settings_.flag);
    if (!flag.problem.empty()) throw StartError(flag.problem);
    flag_ = flag.bytes;

    for (const std::string& address : settings_.binds) {
        asio::error_code error;
        const asio::ip::address parsed = asio::ip::make_address(address, error);
        if (error) throw StartError("not an IP address: " + address);
        start_.sockets.push_back(
            {listen_on({parsed, static_cast<unsigned short>(settings_.port)}, settings_.backlog),
             Entry::players});
    }
    if (!settings_.probe_bind.empty()) {
        const tcp::endpoint probe = endpoint_of(settings_.probe_bind);
        if (!probe.address().is_loopback()) {
            throw StartError("--probe-bind must be a loopback address: " + settings_.probe_bind);
        }
        start_.sockets.push_back({listen_on(probe, settings_.backlog), Entry::probe});
    }
    if (!settings_.metrics_bind.empty()) {
        start_.metrics = listen_on(endpoint_of(settings_.metrics_bind), 64);
    }

    const rlim_t open_files = raise_open_files();
    const rlim_t reserved = kOwnDescriptors + kDescriptorsPerSandbox * settings_.sandboxes.most;
    if (open_files <= reserved) {
        throw StartError("the open-files limit (" + std::to_string(open_files) +
                         ") leaves no room for connections; raise it or lower --max-sandboxes");
    }
    start_.open_files = open_files;
    start_.max_connections =
        std::min<std::size_t>(settings_.max_connections, open_files - reserved);

    std::string error;
    const Ownership owner = supervisor::without_root() ? Ownership{geteuid(), getegid(), false}
                                                       : Ownership{0, sandboxes_.gid, true};
    std::optional<RuntimeDir> made =
        RuntimeDir::make(settings_.runtime_parent, settings_.port, owner, error);
    if (!made) throw StartError(error);
    runtime_.emplace(std::move(*made));
    install_copies();
    if (!supervisor::reaches(sandboxes_, runtime_->at(files_entry(challenge::kCorpusPath)))) {
        throw StartError("the user " + supervisor::account_name(settings_.user) + " cannot reach " +
                         runtime_->path() +
                         "; give --runtime-parent (or TMPDIR) a directory it may enter");
    }
    start_.check_message = check_message();
    start_.flag = flag_;
    start_.confinement = {listener_account_.uid, listener_account_.gid};
    start_.sandbox_user = supervisor::account_name(settings_.user);
    start_.user_namespaces_capped = spawner::can_disable_user_namespaces();

    const auto slot_filter = slot_program(error);
    if (!slot_filter) throw StartError(error);
    const auto challenge_filter = challenge_program(error);
    if (!challenge_filter) throw StartError(error);
    spawner::SlotPlan& plan = spawner_settings_.plan;
    plan.argv =
        spawner::bubblewrap_command(slot_paths(settings_, *runtime_), challenge_limits(settings_));
    plan.slot_filter = *slot_filter;
    plan.challenge_filter = *challenge_filter;
    // Three processes a slot (bubblewrap, the init, the challenge), one
    // more while bubblewrap sets up, and the spawner and the watchdog;
    // slots that just ended still count while the kernel tears them down.
    // Started without root, the cap counts every process of the starting
    // user's too: those it runs at start are added.
    plan.processes = static_cast<unsigned>(
        4 * settings_.sandboxes.most + 16 +
        (supervisor::without_root() ? supervisor::processes_of(getuid()) : 0));
    plan.prompt_timeout = settings_.start_timeout;
    spawner::Pool::Limits& limits = spawner_settings_.limits;
    limits.warm = settings_.sandboxes.warm;
    limits.most = settings_.sandboxes.most;
    limits.messages_per_slot = settings_.fresh_namespaces ? 1 : settings_.slot_messages;
    limits.slot_lifetime = std::chrono::seconds(settings_.slot_seconds);
}

// The copies are kept in memory too, so that a runtime directory removed
// while serving is put back as it was checked at start.
void Supervisor::install_copies() {
    std::string error;
    const auto binary = read_whole(settings_.binary, error);
    if (!binary) throw StartError(error);
    const auto init = read_whole(init_binary(settings_), error);
    if (!init) throw StartError(error);
    const auto corpus = read_whole(settings_.dir + "/" + challenge::kCorpusPath, error);
    if (!corpus) throw StartError(error);
    copies_ = {{"challenge", *binary, 0750},
               {"init", *init, 0750},
               {files_entry(challenge::kCorpusPath), *corpus, 0640}};
    if (!put_copies(error)) throw StartError(error);
}

// The directory of the slots' files if it is missing, every copy, and the
// flag served now.
bool Supervisor::put_copies(std::string& error) {
    struct stat files {};
    if (lstat(runtime_->at(kFilesDir).c_str(), &files) != 0 &&
        !runtime_->add_directory(kFilesDir, error)) {
        return false;
    }
    for (const Copy& copy : copies_) {
        if (!runtime_->install(copy.name, copy.bytes, copy.mode, error)) return false;
    }
    return runtime_->install(files_entry("flag"), flag_, 0640, error);
}

bool Supervisor::copies_intact() const {
    struct stat found {};
    for (const Copy& copy : copies_) {
        if (lstat(runtime_->at(copy.name).c_str(), &found) != 0) return false;
    }
    return lstat(runtime_->at(files_entry("flag")).c_str(), &found) == 0;
}

// Someone removed the runtime directory, or a copy in it: new slots could
// not start. It is put back; when it cannot be, the service stops with
// status 1, so that whatever runs it starts it again.
void Supervisor::keep_runtime() {
    if (copies_intact()) return;
    std::string error;
    if (runtime_->restore(error) && put_copies(error)) {
        event("event=runtime-dir-restored path=" + logfmt_value(runtime_->path()));
        // Slots made before still see the directory that was removed: a
        // new spawner makes every slot anew.
        if (spawner_ != 0) restart_spawner();
        return;
    }
    event("event=runtime-dir-lost detail=" + logfmt_value(error));
    lost_runtime_ = true;
    stop_listener();
}

// The passage's message, for the listener to judge once before it serves.
std::string Supervisor::check_message() const {
    if (settings_.check_passage.empty()) return "";
    std::string error;
    const auto passage_file = read_whole(settings_.check_passage, error);
    if (!passage_file) throw StartError(error);
    const challenge::Passage passage = challenge::read_passage(*passage_file);
    if (!passage.problem.empty()) {
        throw StartError("the passage in " + settings_.check_passage + " " + passage.problem);
    }
    const auto corpus = read_whole(runtime_->at(files_entry(challenge::kCorpusPath)), error);
    if (!corpus) throw StartError(error);
    return Fano(*corpus).Encode(passage.text);
}

// Only async-signal-safe calls after the fork. None without root.
void Supervisor::start_watchdog() {
    if (supervisor::without_root()) return;
    const pid_t parent = getpid();
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    const pid_t child = fork_or_throw();
    if (child != 0) {
        watchdog_ = child;
        return;
    }
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const bool ready = syscall(SYS_close_range, 3U, ~0U, 0U) == 0 && setsid() >= 0 &&
                       supervisor::become(sandboxes_) && prctl(PR_SET_PDEATHSIG, SIGTERM) == 0;
    if (ready && getppid() == parent) {
        int received = 0;
        sigwait(&ending, &received);
    }
    kill(-1, SIGKILL);
    _exit(0);
}

// Ends every process of the sandboxes' account, and waits until the
// watchdog that did it is gone.
void Supervisor::end_watchdog() {
    if (watchdog_ == 0) return;
    kill(watchdog_, SIGTERM);
    waitpid(watchdog_, nullptr, 0);
    watchdog_ = 0;
}

// Without root: the spawner, by its id; its slots end with it (each
// bubblewrap by its parent-death signal, and with it its sandbox's PID 1).
void Supervisor::end_spawner() {
    if (spawner_ == 0) return;
    kill(spawner_, SIGKILL);
    waitpid(spawner_, nullptr, 0);
    spawner_ = 0;
}

// The spawner and every sandbox: through the watchdog, or without root
// through the spawner.
void Supervisor::end_sandboxes() {
    if (supervisor::without_root()) {
        end_spawner();
    } else {
        end_watchdog();
    }
}

void Supervisor::start_spawner() {
    int ends[2];
    pair(ends);
    const pid_t parent = getpid();
    const pid_t child = fork_or_throw();
    if (child == 0) {
        // Nothing of the listener's or the supervisor's stays open here.
        for (const auto& socket : start_.sockets) close(socket.fd);
        if (start_.metrics >= 0) close(start_.metrics);
        if (to_listener_ >= 0) close(to_listener_);
        if (start_.supervisor >= 0) close(start_.supervisor);
        close(ends[0]);
        close(signals_);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const bool ready = setsid() >= 0 && supervisor::become(sandboxes_) &&
                           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                           prctl(PR_SET_DUMPABLE, 0) == 0 && die_with(parent);
        _exit(ready ? spawner::run(spawner_settings_, ends[1]) : 1);
    }
    spawner_ = child;
    close(ends[1]);
    if (listener_ == 0) {
        start_.spawner = ends[0];
    } else {
        tell_listener(supervisor::NoticeKind::spawner, "", ends[0]);
        close(ends[0]);
    }
}

void Supervisor::start_listener(ListenerStart start) {
    const pid_t parent = getpid();
    const pid_t child = fork_or_throw();
    if (child == 0) {
        close(to_listener_);
        close(signals_);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        start.supervisor_pid = parent;
        _exit(run_listener(settings_, start));
    }
    listener_ = child;
    for (const auto& socket : start_.sockets) close(socket.fd);
    if (start_.metrics >= 0) close(start_.metrics);
    close(start_.spawner);
    close(start_.supervisor);
    start_.sockets.clear();
    start_.metrics = start_.spawner = start_.supervisor = -1;
}

int Supervisor::run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, signal_number);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals_ < 0) throw StartError(std::string("no signalfd: ") + std::strerror(errno));
    int ends[2];
    pair(ends);
    to_listener_ = ends[0];
    start_.supervisor = ends[1];
    if (supervisor::without_root() && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw StartError(std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
    start_watchdog();
    start_spawner();
    start_listener(start_);

    // One loop: signals, the listener's word, and two deadlines (the next
    // look at the flag file, and the listener's last moment to stop).
    while (!finished_) {
        int wait_ms = -1;
        const auto nearest = [&](const std::optional<Clock::time_point>& when) {
            if (!when) return;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*when - Clock::now());
            const int ms = static_cast<int>(std::max<long long>(0, left.count()) + 1);
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        };
        nearest(next_flag_check_);
        nearest(kill_deadline_);
        pollfd watched[] = {{signals_, POLLIN, 0}, {to_listener_, POLLIN, 0}};
        if (poll(watched, 2, wait_ms) < 0 && errno != EINTR) break;
        if (watched[0].revents != 0) take_signals();
        if (watched[1].revents != 0) read_listener();
        if (next_flag_check_ && Clock::now() >= *next_flag_check_) check_flag();
        if (kill_deadline_ && Clock::now() >= *kill_deadline_) {
            signal_listener(SIGKILL);
            kill_deadline_.reset();
        }
    }
    return status_;
}

void Supervisor::take_signals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
            int status = 0;
            for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) child_ended(pid, status);
        } else {
            stop_listener();
        }
        if (finished_) return;
    }
}

// Its sandboxes end with it (the watchdog ends every process of their
// account, the old spawner among them; without root, the old spawner is
// ended and its slots follow it) before a new one starts, so that the
// account's processes never outnumber one spawner's. The old one's end,
// when it comes, is an orphan's.
void Supervisor::restart_spawner() {
    end_sandboxes();
    start_watchdog();
    start_spawner();
    event("event=spawner-restarted");
}

// The listener stops the service: it owns the connections and the grace
// time. The supervisor waits for it, but not for ever.
void Supervisor::stop_listener() {
    if (stopping_) return;
    stopping_ = true;
    next_flag_check_.reset();
    signal_listener(SIGTERM);
    kill_deadline_ =
        Clock::now() +
        std::chrono::milliseconds(static_cast<long long>(settings_.grace_seconds * 1000)) +
        kStopMargin;
}

// Never kill(0, ...): that would be the supervisor's whole process group.
void Supervisor::signal_listener(int signal_number) const {
    if (listener_ > 0) kill(listener_, signal_number);
}

std::string how_it_ended(int status) {
    return WIFSIGNALED(status) ? "signal=" + std::to_string(WTERMSIG(status))
                               : "status=" + std::to_string(WEXITSTATUS(status));
}

void Supervisor::child_ended(pid_t pid, int status) {
    if (pid == listener_) {
        listener_ = 0;
        if (WIFSIGNALED(status)) event("event=listener-died " + how_it_ended(status));
        finish(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    } else if (pid == spawner_) {
        spawner_ = 0;
        if (listener_ == 0 || !serving_ || stopping_) return;
        event("event=spawner-died " + how_it_ended(status));
        restart_spawner();
    } else if (pid == watchdog_) {
        watchdog_ = 0;
        if (listener_ == 0 || stopping_) return;
        start_watchdog();
        event("event=watchdog-restarted");
    }
}

void Supervisor::read_listener() {
    supervisor::Notice notice{};
    const Received got = receive_record(to_listener_, notice);
    if (got == Received::record && notice.kind == supervisor::NoticeKind::serving && !serving_) {
        serving_ = true;
        next_flag_check_ = Clock::now() + kFlagCheck;
    }
}

// The flag file (and the runtime directory, see keep_runtime) is looked at
// every second. A rotated flag that is refused,
// or that cannot be read, is never served: the previous flag stays, so that
// a bad rotation cannot take the event down.
void Supervisor::check_flag() {
    next_flag_check_ = Clock::now() + kFlagCheck;
    keep_runtime();
    if (stopping_) return;
    const FlagFile file = read_flag_file(settings_.flag);
    if (file.problem.empty()) {
        refused_.clear();
        if (file.bytes != flag_) take_flag(file.bytes);
    } else {
        refuse_flag(file);
    }
}

// A new flag (a rotated secret: kubelet swaps a symlink) is copied in by
// rename into the directory the slots see, so that the next challenge to
// open it reads it whole, and the listener learns it.
void Supervisor::take_flag(const std::string& bytes) {
    std::string error;
    if (!runtime_->install(files_entry("flag"), bytes, 0640, error)) {
        event("event=flag-not-copied detail=" + logfmt_value(error));
        return;
    }
    flag_ = bytes;
    tell_listener(supervisor::NoticeKind::flag, bytes);
    event("event=flag-changed generation=" + std::to_string(++generation_));
}

// Logged and counted once for each refused content; `generation` names the
// flag still served.
void Supervisor::refuse_flag(const FlagFile& file) {
    std::string key = file.problem + '\n' + file.bytes;
    if (key == refused_) return;
    refused_ = std::move(key);
    tell_listener(supervisor::NoticeKind::flag_refused, "");
    event("event=flag-refused generation=" + std::to_string(generation_) +
          " reason=" + logfmt_value(file.problem));
}

void Supervisor::tell_listener(supervisor::NoticeKind kind, const std::string& bytes, int fd) {
    supervisor::Notice notice{};
    notice.kind = kind;
    notice.generation = generation_;
    notice.size = static_cast<std::uint32_t>(bytes.size());
    bytes.copy(notice.bytes, sizeof notice.bytes);
    const int fds[] = {fd};
    send_record(to_listener_, notice, fd >= 0 ? std::span<const int>(fds) : std::span<const int>());
}

// The listener has ended: so does everything else. The watchdog ends the
// spawner and every sandbox (they share its account); without root, the
// spawner is ended, and the supervisor waits for all it adopted.
void Supervisor::finish(int status) {
    status_ = lost_runtime_ ? 1 : status;
    finished_ = true;
    end_sandboxes();
    if (spawner_ != 0) waitpid(spawner_, nullptr, 0);
    spawner_ = 0;
    if (supervisor::without_root()) end_adopted();
}

}  // namespace

int serve(const Settings& settings) {
    std::signal(SIGPIPE, SIG_IGN);
    favour_the_listener();
    try {
        if (settings.print_sandbox_command) {
            print_sandbox_command(settings);
            return 0;
        }
        Supervisor supervisor(settings);
        supervisor.prepare();
        return supervisor.run();
    } catch (const StartError& failure) {
        say(std::string("fano-server: ") + failure.what());
        return 1;
    } catch (const supervisor::AccountError& failure) {
        say(std::string("fano-server: ") + failure.what());
        return 1;
    }
}

}  // namespace server
