#include "server/supervisor/children.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "server/log.h"
#include "server/supervisor/log_lines.h"

namespace server {
namespace {

using supervisor_log::event;

// A spawner that dies sooner than this after its start died at once; the
// next start of one that died at once waits, from a second, twice as
// long each time it happens again running, to at most half a minute, so
// that a spawner that cannot start costs one start in a while, not a
// spin. A spawner that ran longer is replaced at once.
constexpr std::chrono::seconds kShortRun{1};
constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};

// How long a spawner that died after `deaths` deaths at once in a row
// waits for its successor.
std::chrono::milliseconds pause_after(unsigned deaths) {
    if (deaths == 0) return std::chrono::milliseconds(0);
    const unsigned doublings = std::min(deaths - 1, 5U);
    return std::min<std::chrono::milliseconds>(kFirstPause * (1U << doublings), kLongestPause);
}

// The descriptors a process just forked keeps: the standard three and
// `kept`; every other is closed, whatever left it open. Allocates nothing.
void keep_only(std::span<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd < static_cast<int>(from)) continue;
        if (static_cast<unsigned>(fd) > from) {
            syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0U);
        }
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0U);
}

void unblock_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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

std::string how_it_ended(int status) {
    return WIFSIGNALED(status) ? "signal=" + std::to_string(WTERMSIG(status))
                               : "status=" + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void Children::start() {
    int ends[2];
    pair(ends);
    to_listener_ = ends[0];
    plan_.listener_start.supervisor = ends[1];
    if (fcntl(to_listener_, F_SETFL, O_NONBLOCK) != 0) {
        throw StartError(std::string("cannot set up the listener's socket: ") +
                         std::strerror(errno));
    }
    notices_.emplace(to_listener_);
    if (plan_.without_root && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw StartError(std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
    start_watchdog();
    start_spawner();
    // The team key is read only now, so that the watchdog and the spawner
    // forked before never hold it; the listener takes it with its start
    // record, and the supervisor's copy is cleared once the listener is
    // forked, so that no later spawner or watchdog holds it either.
    read_ticket_keys(settings_, plan_.listener_start);
    start_listener();
}

// Only async-signal-safe calls after the fork. None without root.
void Children::start_watchdog() {
    if (plan_.without_root) return;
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
                       supervisor::become(plan_.sandboxes) &&
                       prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                       prctl(PR_SET_PDEATHSIG, SIGTERM) == 0;
    if (ready && getppid() == parent) {
        int received = 0;
        sigwait(&ending, &received);
    }
    kill(-1, SIGKILL);
    _exit(0);
}

// Ends every process of the sandboxes' account, and waits until the
// watchdog that did it is gone.
void Children::end_watchdog() {
    if (watchdog_ == 0) return;
    kill(watchdog_, SIGTERM);
    waitpid(watchdog_, nullptr, 0);
    watchdog_ = 0;
}

// Without root: the spawner, by its id; its slots end with it (each
// bubblewrap by its parent-death signal, and with it its sandbox's PID 1).
void Children::end_spawner() {
    if (spawner_ == 0) return;
    kill(spawner_, SIGKILL);
    waitpid(spawner_, nullptr, 0);
    spawner_ = 0;
}

// The spawner and every sandbox: through the watchdog, or without root
// through the spawner.
void Children::end_sandboxes() {
    if (plan_.without_root) {
        end_spawner();
    } else {
        end_watchdog();
    }
}

void Children::start_spawner() {
    int ends[2];
    pair(ends);
    const pid_t parent = getpid();
    const pid_t child = fork_or_throw();
    if (child == 0) {
        // Nothing of the listener's or the supervisor's stays open here.
        int kept[] = {ends[1]};
        keep_only(kept);
        unblock_signals();
        const bool ready = setsid() >= 0 && supervisor::become(plan_.sandboxes) &&
                           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                           prctl(PR_SET_DUMPABLE, 0) == 0 && die_with(parent);
        _exit(ready ? spawner::run(plan_.spawner, ends[1]) : 1);
    }
    spawner_ = child;
    spawner_started_ = Clock::now();
    close(ends[1]);
    if (listener_ == 0) {
        plan_.listener_start.spawner = ends[0];
    } else {
        notices_->hand_spawner(ends[0], Clock::now());
    }
}

// The listener keeps what its start record lists, and nothing else; the
// supervisor keeps none of it.
void Children::start_listener() {
    ListenerStart& start = plan_.listener_start;
    const pid_t parent = getpid();
    const pid_t child = fork_or_throw();
    if (child == 0) {
        std::vector<int> kept = {start.metrics, start.spawner, start.supervisor};
        for (const auto& socket : start.sockets) kept.push_back(socket.fd);
        keep_only(kept);
        unblock_signals();
        start.supervisor_pid = parent;
        _exit(run_listener(settings_, start));
    }
    listener_ = child;
    for (const auto& socket : start.sockets) close(socket.fd);
    if (start.metrics >= 0) close(start.metrics);
    close(start.spawner);
    close(start.supervisor);
    start.sockets.clear();
    start.metrics = start.spawner = start.supervisor = -1;
    start.team_key.reset();
}

bool Children::ended(pid_t pid, int status, bool serving, bool stopping, int& exit_status) {
    if (pid == listener_) {
        listener_ = 0;
        if (WIFSIGNALED(status)) event("event=listener-died " + how_it_ended(status));
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        return true;
    }
    if (pid == spawner_) {
        spawner_ = 0;
        if (listener_ != 0 && serving && !stopping) spawner_died(status);
    } else if (pid == watchdog_) {
        watchdog_ = 0;
        if (listener_ != 0 && !stopping) {
            start_watchdog();
            event("event=watchdog-restarted " + how_it_ended(status));
        }
    }
    return false;
}

// Its sandboxes end at once (the watchdog ends every process of their
// account, without root they follow the spawner), so that the account's
// processes never outnumber one spawner's; its successor starts at once
// too, unless spawners keep dying as soon as they start.
void Children::spawner_died(int status) {
    const auto lived =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawner_started_);
    short_deaths_ = lived < kShortRun ? short_deaths_ + 1 : 0;
    const std::chrono::milliseconds pause = pause_after(short_deaths_);
    event("event=spawner-died " + how_it_ended(status) + " lived_ms=" +
          std::to_string(lived.count()) + " restart_in_ms=" + std::to_string(pause.count()));
    end_sandboxes();
    start_watchdog();
    spawner_due_ = Clock::now() + pause;
    if (pause.count() == 0) start_due_spawner();
}

void Children::start_due_spawner() {
    spawner_due_.reset();
    start_spawner();
    event("event=spawner-restarted");
}

// The old one's end, when it comes, is an orphan's.
void Children::renew_spawner() {
    end_sandboxes();
    start_watchdog();
    start_spawner();
    event("event=spawner-restarted");
}

bool Children::read_listener() {
    supervisor::Notice notice{};
    return receive_record(to_listener_, notice) == Received::record &&
           notice.kind == supervisor::NoticeKind::serving;
}

void Children::tell_flag(supervisor::NoticeKind kind, const std::string& bytes,
                         unsigned generation) {
    notices_->tell_flag(kind, bytes, generation, Clock::now());
}

// The watchdog ends the spawner and every sandbox (they share its
// account); without root, the spawner is ended, and the supervisor waits
// for all it adopted.
void Children::end_all() {
    end_sandboxes();
    if (spawner_ != 0) waitpid(spawner_, nullptr, 0);
    spawner_ = 0;
    if (plan_.without_root) end_adopted();
}

}  // namespace server
