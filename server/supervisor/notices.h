// The supervisor's notices to the listener (server/supervisor/protocol.h),
// sent without ever waiting on the listener: what does not fit the socket
// waits in an outbox, and while it waits, later notices are held apart and
// coalesced, the newest flag notice replacing a held one and the newest
// spawner's socket replacing a held one (whose spawner has ended).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/channel.h"
#include "server/supervisor/protocol.h"

namespace server {

class Notices {
public:
    using Clock = std::chrono::steady_clock;

    // `socket`: the supervisor's end, non-blocking; it stays the caller's.
    explicit Notices(int socket)
        : outbox_(socket, supervisor::kMostNoticesWaiting, supervisor::kNoticePatience) {}
    ~Notices();
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    // A new flag served, or a refused one, under `generation`.
    void tell_flag(supervisor::NoticeKind kind, const std::string& bytes, unsigned generation,
                   Clock::time_point now);
    // A new spawner's socket; this takes the descriptor.
    void hand_spawner(int socket, Clock::time_point now);

    // Something waits for room in the socket: the owner waits for it to be
    // writable, then calls `write`.
    bool waiting() const { return outbox_.waiting(); }
    // Sends what waits, then what is held. False when the listener has
    // left a notice unread past the protocol's patience (it is stuck).
    bool write(Clock::time_point now);

private:
    void send_held(Clock::time_point now);

    Outbox outbox_;
    std::optional<supervisor::Notice> held_flag_;
    int held_spawner_ = -1;
};

}  // namespace server
