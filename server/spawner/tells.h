// The spawner's side of its channel to the listener: every tell goes now,
// or waits in order until the socket has room (server/spawner/protocol.h
// says how many may wait and for how long).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "server/channel.h"
#include "server/spawner/protocol.h"

namespace spawner {

class Tells {
public:
    enum class Result {
        fine,  // sent, or waiting within the bound
        over,  // more waits than the protocol allows: the listener broke it
        gone,  // the listener closed its end
    };
    using Clock = server::Outbox::Clock;

    // `most`: the sandboxes the spawner may run at once.
    Tells(int socket, std::size_t most, std::chrono::milliseconds patience);

    // Sends `tell` with `fds` (a grant's three), or keeps it for flush().
    // While tells wait, a state or a failure is not queued: only the newest
    // of each is kept, to go after the others, as it says all there is.
    Result send(const Tell& tell, std::span<const int> fds, Clock::time_point now);
    // Sends what waits now that the socket is writable.
    Result flush(Clock::time_point now);

    // Tells wait: the owner waits for the socket to be writable.
    bool waiting() const { return outbox_.waiting() || state_ || failure_; }
    // The listener has left waiting tells unread past the patience.
    bool stalled(Clock::time_point now) const { return outbox_.stalled(now); }

private:
    Result queue(const Tell& tell, std::span<const int> fds, Clock::time_point now);

    server::Outbox outbox_;
    std::optional<Tell> state_;
    std::optional<Tell> failure_;
};

}  // namespace spawner
