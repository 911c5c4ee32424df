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

class Spawner {
public:
    Spawner(asio::io_context& io, const Settings& settings, int listener, server::LogWriter& log)
        : io_(io),
          listener_(io, listener),
          signals_(io, SIGTERM, SIGINT),
          children_(io, SIGCHLD),
          pool_(
              io,
              [this, &settings](std::string& error) {
                  return launch_slot(io_, settings.plan, error);
              },
              std::string(challenge::kPrompt), settings.limits,
              [this](const Tell& record, std::span<const int> fds) { tell(record, fds); },
              [&log](const std::string& fields) {
                  log.write("time=" + server::utc_now() + " " + fields);
              }) {}

    void start() {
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
            if (got != server::Received::record || ask.reserved != 0) {
                // Gone, or speaking something else: either way, done.
                stop();
                return;
            }
            if (ask.kind == AskKind::sandbox) {
                pool_.ask(ask.value);
            } else if (ask.kind == AskKind::end) {
                pool_.end(ask.value);
            } else {
                stop();
                return;
            }
        }
        read_asks();
    }

    void tell(const Tell& record, std::span<const int> fds) {
        if (!stopping_ &&
            server::send_record(listener_.native_handle(), record, fds) != server::Sent::sent) {
            stop();
        }
    }

    void watch_children() {
        children_.async_wait([this](const asio::error_code& cancelled, int) {
            if (cancelled) return;
            reap_orphans(pool_);
            watch_children();
        });
    }

    void stop() {
        if (stopping_) return;
        stopping_ = true;
        signals_.cancel();
        pool_.stop([this] {
            children_.cancel();
            io_.stop();
        });
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor listener_;
    asio::signal_set signals_;
    asio::signal_set children_;
    bool stopping_ = false;
    Pool pool_;
};

}  // namespace

int run(const Settings& settings, int listener) {
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    asio::io_context io(1);
    server::LogWriter log(STDERR_FILENO);
    Spawner spawner(io, settings, listener, log);
    spawner.start();
    io.run();
    return 0;
}

}  // namespace spawner
