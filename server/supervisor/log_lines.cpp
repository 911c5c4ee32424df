#include "server/supervisor/log_lines.h"

#include <poll.h>
#include <unistd.h>

#include "server/log.h"

namespace server::supervisor_log {
namespace {

// How long a line waits for a log reader that has stalled before it is
// dropped: the supervisor must still end the listener on time.
constexpr int kLogWaitMs = 500;

}  // namespace

// A pipe with room takes a short line whole.
void say(const std::string& line) {
    const std::string whole = line + "\n";
    pollfd log{STDERR_FILENO, POLLOUT, 0};
    if (poll(&log, 1, kLogWaitMs) != 1 || (log.revents & POLLOUT) == 0) return;
    (void)!write(STDERR_FILENO, whole.data(), whole.size());
}

void event(const std::string& fields) { say("time=" + utc_now() + " " + fields); }

}  // namespace server::supervisor_log
