// What the supervisor and the listener say to each other over their
// SOCK_SEQPACKET socket (server/channel.h carries the records). The
// supervisor reads no player's byte; the listener tells it only that it
// serves.
#pragma once

#include <cstdint>

namespace supervisor {

// Longer flags are refused: a flag is one short line.
constexpr std::uint32_t kMostFlag = 4000;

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
};

struct Notice {
    NoticeKind kind;
    std::uint32_t generation;
    std::uint32_t size;  // bytes used of `bytes`
    char bytes[kMostFlag];
};

}  // namespace supervisor
