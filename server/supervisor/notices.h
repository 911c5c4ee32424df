// The supervisor's notices to the listener (server/supervisor/protocol.h),
// sent without ever waiting on the listener: what does not fit the socket
// waits in an outbox, and while it waits, later notices are held apart and
// coalesced: the newest spawner's socket replaces a held one (whose
// spawner has ended); the newest flag replaces a held flag; the newest
// refusal or end of one replaces a held one, and a new flag drops it (a
// new flag ends a refusal). They go in that order, so a flag held is never
// lost behind a later refusal.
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

    // A new flag served, a refused one, or the end of a refusal, under
    // `generation`.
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
    std::optional<supervisor::Notice> held_refusal_;  // flag_refused or flag_restored
    int held_spawner_ = -1;
};

}  // namespace server
