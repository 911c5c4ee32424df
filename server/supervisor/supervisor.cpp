// The supervisor: the process that starts the service, keeps whatever
// privilege remains, and reads no player's byte. Its jobs, a file each:
//   start_plan.cpp    what is checked and readied before anything starts;
//   served_copies.cpp the runtime directory's copies, kept as checked;
//   children.cpp      the watchdog, the spawner and the listener;
//   flag_watch.cpp    the flag file, looked at every second.
// Here: the one loop that ties them together (signals, the listener's
// word, the deadlines), and the stop. The listener owns the stop: it holds
// the connections and the grace time; the supervisor waits for it, but not
// for ever, and when it ends, however it ends, everything else ends too.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "server/log.h"
#include "server/settings.h"
#include "server/supervisor/children.h"
#include "server/supervisor/flag_watch.h"
#include "server/supervisor/log_lines.h"
#include "server/supervisor/protocol.h"
#include "server/supervisor/start_plan.h"

namespace server {
namespace {

using supervisor_log::event;
using supervisor_log::say;

// How often the flag file is looked at for a new flag.
constexpr std::chrono::seconds kFlagCheck{1};
// How long the listener may take to stop past its grace time.
constexpr std::chrono::seconds kStopMargin{2};
// How often the supervisor looks at a stalled channel at the latest.
constexpr int kMostWaitMs = 1000;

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

void print_sandbox_command(const Settings& settings) {
    for (const std::string& part : sandbox_command(settings)) {
        const std::string line = part + "\n";
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    }
}

// SIGTERM, SIGINT and SIGCHLD, blocked and read from a signalfd. Without
// waiting: a child that is stopped or continued signals too, with nothing
// to reap, and the loop reads until none is left.
int take_over_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, signal_number);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw StartError(std::string("no signalfd: ") + std::strerror(errno));
    return signals;
}

class Supervisor {
public:
    Supervisor(const Settings& settings, StartPlan& plan)
        : settings_(settings),
          plan_(plan),
          children_(settings, plan),
          flag_watch_(settings.flag, plan.flag) {}

    int run();

private:
    using Clock = std::chrono::steady_clock;

    void take_signals();
    void stop_listener();
    void keep_runtime();
    void check_flag();
    void write_notices();
    void fail_to_watch(int error);

    const Settings& settings_;
    StartPlan& plan_;
    Children children_;
    FlagWatch flag_watch_;
    int signals_ = -1;
    std::optional<Clock::time_point> next_flag_check_;
    std::optional<Clock::time_point> kill_deadline_;
    bool finished_ = false;
    bool lost_runtime_ = false;
    bool serving_ = false;
    bool listener_closed_ = false;
    bool stopping_ = false;
    int status_ = 0;
};

// One loop: signals, the listener's word, room for the notices that wait,
// and three deadlines (the next look at the flag file, the next spawner
// after one that died at once, and the listener's last moment to stop).
int Supervisor::run() {
    signals_ = take_over_signals();
    children_.start();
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
        nearest(children_.spawner_due());
        const bool waiting = children_.notices_waiting();
        if (waiting) wait_ms = wait_ms < 0 ? kMostWaitMs : std::min(wait_ms, kMostWaitMs);
        // A socket the listener has closed is readable for ever: it is
        // watched no more, and the listener's end comes by SIGCHLD.
        pollfd watched[] = {{signals_, POLLIN, 0},
                            {listener_closed_ ? -1 : children_.listener_socket(),
                             static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0}};
        if (poll(watched, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            fail_to_watch(errno);
            break;
        }
        if (watched[0].revents != 0) take_signals();
        if (finished_) break;
        if ((watched[1].revents & POLLIN) != 0 && children_.read_listener() && !serving_) {
            serving_ = true;
            next_flag_check_ = Clock::now() + kFlagCheck;
        }
        if ((watched[1].revents & (POLLHUP | POLLERR)) != 0) listener_closed_ = true;
        if (children_.notices_waiting()) write_notices();
        const auto& due = children_.spawner_due();
        if (due && Clock::now() >= *due) children_.start_due_spawner();
        if (next_flag_check_ && Clock::now() >= *next_flag_check_) check_flag();
        if (kill_deadline_ && Clock::now() >= *kill_deadline_) {
            children_.signal_listener(SIGKILL);
            kill_deadline_.reset();
        }
    }
    return status_;
}

// The loop cannot wait any more (poll failed, out of memory say): the
// service ends now, and says so with a status that is not 0.
void Supervisor::fail_to_watch(int error) {
    event("event=supervisor-failed detail=" +
          logfmt_value(std::string("poll: ") + std::strerror(error)));
    children_.signal_listener(SIGKILL);
    children_.end_all();
    status_ = 1;
}

void Supervisor::take_signals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
            int status = 0;
            for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
                int exit_status = 0;
                if (children_.ended(pid, status, serving_, stopping_, exit_status)) {
                    // The listener has ended: so does everything else.
                    status_ = lost_runtime_ ? 1 : exit_status;
                    finished_ = true;
                    children_.end_all();
                    return;
                }
            }
        } else {
            stop_listener();
        }
    }
}

// The listener stops the service: it owns the connections and the grace
// time. The supervisor waits for it, but not for ever.
void Supervisor::stop_listener() {
    if (stopping_) return;
    stopping_ = true;
    next_flag_check_.reset();
    children_.forget_due_spawner();
    children_.signal_listener(SIGTERM);
    kill_deadline_ =
        Clock::now() +
        std::chrono::milliseconds(static_cast<long long>(settings_.grace_seconds * 1000)) +
        kStopMargin;
}

// A listener that leaves its notices unread past the protocol's patience
// is stuck: the service stops, with status 1 from its kill, so that
// whatever runs it starts it again.
void Supervisor::write_notices() {
    if (children_.write_notices(Clock::now()) || stopping_) return;
    event("event=listener-stalled detail=" +
          logfmt_value("its notices went unread for " +
                       std::to_string(supervisor::kNoticePatience.count()) + " ms"));
    stop_listener();
}

// Someone removed the runtime directory, or a copy in it: new slots could
// not start. It is put back; when it cannot be, the service stops with
// status 1, so that whatever runs it starts it again.
void Supervisor::keep_runtime() {
    ServedCopies& copies = *plan_.copies;
    if (copies.intact()) return;
    std::string error;
    if (copies.restore(error)) {
        event("event=runtime-dir-restored path=" + logfmt_value(copies.path()));
        // Slots made before still see the directory that was removed: a
        // new spawner makes every slot anew.
        if (children_.has_spawner()) children_.renew_spawner();
        return;
    }
    event("event=runtime-dir-lost detail=" + logfmt_value(error));
    lost_runtime_ = true;
    stop_listener();
}

// The flag file (and the runtime directory, see keep_runtime) is looked at
// every second. A new flag (a rotated secret) is copied in, then told to
// the listener; a refusal is logged and told once for each refused
// content, `generation` naming the flag still served, and so is the end of
// a refusal by the served flag put back.
void Supervisor::check_flag() {
    next_flag_check_ = Clock::now() + kFlagCheck;
    keep_runtime();
    if (stopping_) return;
    const FlagWatch::Look look = flag_watch_.look();
    if (look.found == FlagWatch::Look::Found::changed) {
        std::string error;
        if (!plan_.copies->put_flag(look.bytes, error)) {
            event("event=flag-not-copied detail=" + logfmt_value(error));
            return;
        }
        flag_watch_.serve(look.bytes);
        children_.tell_flag(supervisor::NoticeKind::flag, look.bytes, flag_watch_.generation());
        event("event=flag-changed generation=" + std::to_string(flag_watch_.generation()));
    } else if (look.found == FlagWatch::Look::Found::refused) {
        children_.tell_flag(supervisor::NoticeKind::flag_refused, "", flag_watch_.generation());
        event("event=flag-refused generation=" + std::to_string(flag_watch_.generation()) +
              " reason=" + logfmt_value(look.reason));
    } else if (look.found == FlagWatch::Look::Found::restored) {
        children_.tell_flag(supervisor::NoticeKind::flag_restored, "", flag_watch_.generation());
        event("event=flag-restored generation=" + std::to_string(flag_watch_.generation()));
    }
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
        StartPlan plan = plan_start(settings);
        Supervisor supervisor(settings, plan);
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
