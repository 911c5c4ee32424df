#include "server/spawner/spawner.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include "challenge.h"
#include "server/channel.h"
#include "server/log.h"
#include "server/spawner/confine.h"
#include "server/spawner/tells.h"
#include "server/timer.h"

namespace spawner {
namespace {

// Reaps the spawner's children that are not slots' bubblewraps: a slot's
// init whose bubblewrap ended first comes here, and left as a zombie it
// would count against the sandbox account's process cap.
void reap_orphans(const Pool& pool) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        for (pid_t child = 0; children >> child;) {
            if (!pool.owns(child)) waitpid(child, nullptr, WNOHANG);
        }
    }
    closedir(tasks);
}

// The one line saying why the spawner ends.
void log_stopping(server::LogWriter& log, const char* reason, const std::string& detail) {
    log.write("time=" + server::utc_now() + " event=spawner-stopping reason=" + reason +
              " detail=" + server::logfmt_value(detail));
}

class Spawner {
public:
    Spawner(asio::io_context& io, const Settings& settings, int listener, server::LogWriter& log)
        : io_(io),
          log_(log),
          listener_(io, listener),
          tells_(listener, settings.limits.most, kListenerPatience),
          patience_(io),
          signals_(io, SIGTERM, SIGINT),
          children_(io, SIGCHLD),
          clock_(io),
          pool_(
              io, clock_,
              [this, &settings](std::string& error) {
                  return launch_slot(io_, settings.plan, error);
              },
              std::string(challenge::kPrompt), settings.limits,
              [this](const Tell& record, std::span<const int> fds) { tell(record, fds); },
              [this](const std::string& fields) { event(fields); }) {}

    void start() {
        // Both waits below and every send rely on it; asio would set it on
        // the first wait anyway.
        listener_.non_blocking(true);
        signals_.async_wait([this](const asio::error_code& cancelled, int) {
            if (!cancelled) stop();
        });
        watch_children();
        read_asks();
    }

private:
    void read_asks() {
        listener_.async_wait(asio::posix::stream_descriptor::wait_read,
                             [this](const asio::error_code& error) {
                                 if (error) return;
                                 take_asks();
                             });
    }

    void take_asks() {
        for (;;) {
            Ask ask{};
            const server::Received got = server::receive_record(listener_.native_handle(), ask);
            if (got == server::Received::nothing) break;
            if (got == server::Received::closed) {
                stop();
                return;
            }
            if (got != server::Received::record || ask.reserved != 0) {
                stop("listener-malformed", "the listener sent a record of another shape");
                return;
            }
            if (ask.kind == AskKind::sandbox) {
                pool_.ask(ask.value);
            } else if (ask.kind == AskKind::end) {
                pool_.end(ask.value);
            } else {
                stop("listener-malformed", "the listener asked for something unknown");
                return;
            }
        }
        read_asks();
    }

    void tell(const Tell& record, std::span<const int> fds) {
        if (stopping_) return;
        const bool was_waiting = tells_.waiting();
        if (!told(tells_.send(record, fds, server::Outbox::Clock::now()))) return;
        if (!was_waiting && tells_.waiting()) {
            write_tells();
            watch_patience();
        }
    }

    // Whether the channel still stands after `result`; stops if not.
    bool told(Tells::Result result) {
        switch (result) {
            case Tells::Result::fine:
                return true;
            case Tells::Result::over:
                stop("listener-over-bound",
                     "more tells wait than the listener may have asks and sandboxes");
                return false;
            case Tells::Result::gone:
                break;
        }
        stop();
        return false;
    }

    void write_tells() {
        listener_.async_wait(asio::posix::stream_descriptor::wait_write,
                             [this](const asio::error_code& error) {
                                 if (error || stopping_) return;
                                 if (!told(tells_.flush(server::Outbox::Clock::now()))) return;
                                 if (tells_.waiting()) write_tells();
                             });
    }

    // Looks at the waiting tells a few times a patience: the stall is
    // measured from the last progress, so this sees it at most a quarter
    // late.
    void watch_patience() {
        patience_.arm(kListenerPatience / 4, [this] {
            if (stopping_ || !tells_.waiting()) return;
            if (tells_.stalled(server::Outbox::Clock::now())) {
                stop("listener-stalled", "the listener left its tells unread for " +
                                             std::to_string(kListenerPatience.count()) + " ms");
                return;
            }
            watch_patience();
        });
    }

    void watch_children() {
        children_.async_wait([this](const asio::error_code& cancelled, int) {
            if (cancelled) return;
            reap_orphans(pool_);
            watch_children();
        });
    }

    void event(const std::string& fields) {
        log_.write("time=" + server::utc_now() + " " + fields);
    }

    // Ends every sandbox, then the spawner. A `reason` is logged, once:
    // the spawner's own judgement of the listener. A signal or the
    // listener's closed end is an ordinary stop, which the supervisor
    // knows of.
    void stop(const char* reason = nullptr, const std::string& detail = {}) {
        if (stopping_) return;
        stopping_ = true;
        if (reason != nullptr) log_stopping(log_, reason, detail);
        signals_.cancel();
        patience_.cancel();
        pool_.stop([this] {
            children_.cancel();
            io_.stop();
        });
    }

    asio::io_context& io_;
    server::LogWriter& log_;
    asio::posix::stream_descriptor listener_;
    Tells tells_;
    server::Timer patience_;
    asio::signal_set signals_;
    asio::signal_set children_;
    bool stopping_ = false;
    SteadyClock clock_;
    Pool pool_;
};

}  // namespace

int run(const Settings& settings, int listener) {
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Before any thread (the log's writer) and before the first record.
    std::string error;
    const bool confined = confine(error);
    asio::io_context io(1);
    server::LogWriter log(STDERR_FILENO);
    if (!confined) {
        log_stopping(log, "confinement", error);
        return 1;
    }
    Spawner spawner(io, settings, listener, log);
    spawner.start();
    io.run();
    return 0;
}

}  // namespace spawner
