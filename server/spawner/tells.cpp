#include "server/spawner/tells.h"

namespace spawner {
namespace {

// A grant or refusal per sandbox asked for, an end per sandbox lent, and
// the one state and one failure kept aside (protocol.h).
std::size_t most_waiting(std::size_t most) { return 2 * most + 2; }

}  // namespace

Tells::Tells(int socket, std::size_t most, std::chrono::milliseconds patience)
    : outbox_(socket, most_waiting(most), patience) {}

Tells::Result Tells::queue(const Tell& tell, std::span<const int> fds, Clock::time_point now) {
    switch (outbox_.send(tell, fds, now)) {
        case server::Outbox::Result::sent:
        case server::Outbox::Result::queued:
            return Result::fine;
        case server::Outbox::Result::over:
            return Result::over;
        case server::Outbox::Result::gone:
            break;
    }
    return Result::gone;
}

Tells::Result Tells::send(const Tell& tell, std::span<const int> fds, Clock::time_point now) {
    const bool newest_only = tell.kind == TellKind::state || tell.kind == TellKind::failed;
    if (newest_only && waiting()) {
        (tell.kind == TellKind::state ? state_ : failure_) = tell;
        return Result::fine;
    }
    return queue(tell, fds, now);
}

Tells::Result Tells::flush(Clock::time_point now) {
    if (!outbox_.flush(now)) return Result::gone;
    if (outbox_.waiting()) return Result::fine;
    // The failure first: the state after it is the newer word.
    for (std::optional<Tell>* kept : {&failure_, &state_}) {
        if (!*kept) continue;
        const Tell tell = **kept;
        kept->reset();
        const Result result = queue(tell, {}, now);
        if (result != Result::fine) return result;
    }
    return Result::fine;
}

}  // namespace spawner
