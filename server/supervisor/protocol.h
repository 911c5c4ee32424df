// What the supervisor and the listener say to each other over their
// SOCK_SEQPACKET socket (server/channel.h carries the records). The
// supervisor reads no player's byte; the listener tells it only that it
// serves. The listener's start record and entry point (ListenerStart and
// run_listener, server/listener/listener.h) are the rest of this protocol:
// what the supervisor hands the listener when it forks it.
//
// Back-pressure, supervisor to listener: the supervisor never waits on the
// socket. A notice that does not fit waits in an outbox (server/channel.h),
// and while one waits, later notices are held apart and coalesced
// (server/supervisor/notices.h): the newest flag, the newest refusal or end
// of one, and the newest spawner's socket (an older one's spawner has
// ended already) each replace a held one of their kind. So at most one
// notice waits and three are held, whatever the socket's room. A listener that leaves a notice
// unread for kNoticePatience is stuck (its event loop reads notices whenever it runs) and the
// service stops, logged as `listener-stalled`; a stall of seconds costs nothing. Listener to
// supervisor: one `serving` notice, once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace supervisor {

// Longer flags are refused: a flag is one short line.
constexpr std::uint32_t kMostFlag = 4000;

// The most notices in the supervisor's outbox at once (see above): one,
// and the held ones go only once it has gone.
constexpr std::size_t kMostNoticesWaiting = 1;
constexpr std::chrono::milliseconds kNoticePatience{30000};

enum class NoticeKind : std::uint32_t {
    // Supervisor to listener: the flag now served (its file's bytes), under
    // `generation`.
    flag = 1,
    // Supervisor to listener: the mounted flag was refused (counted once
    // per refused content); the flag of `generation` is still served.
    flag_refused = 2,
    // Supervisor to listener, with one descriptor: a new spawner's socket.
    spawner = 3,
    // Listener to supervisor: the checks passed and it accepts players.
    serving = 4,
    // Supervisor to listener: after a refusal, the flag of `generation`,
    // still served, is the one mounted again.
    flag_restored = 5,
};

struct Notice {
    NoticeKind kind;
    std::uint32_t generation;
    std::uint32_t size;  // bytes used of `bytes`
    char bytes[kMostFlag];
};

}  // namespace supervisor
