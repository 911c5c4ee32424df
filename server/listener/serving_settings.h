// What the listener serves each connection with, and what its pool of
// sandboxes may hold: plain settings, read from the command line.
#pragma once

#include <chrono>
#include <cstddef>

namespace server {

// What every connection is served with.
struct SessionSettings {
    unsigned pow = 0;  // the proof of work's difficulty; 0: none
    std::chrono::milliseconds pow_timeout{10000};
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds queue_wait{5000};
    std::chrono::milliseconds wall{10000};
    // Time to get the last bytes to a player who reads slowly, and to read
    // what they sent past the message before the close.
    std::chrono::milliseconds send{10000};
    std::chrono::milliseconds drain{2000};
    // Connections at once per peer, and how IPv6 peers are keyed.
    std::size_t per_peer = 32;
    unsigned ipv6_prefix = 64;
    // With tickets: the time to send the ticket line, and connections at
    // once per team once its ticket is accepted.
    std::chrono::milliseconds ticket_timeout{30000};
    std::size_t per_team = 8;
};

// The pool of sandboxes the listener asks the spawner for.
struct SandboxLimits {
    std::size_t warm = 16;
    std::size_t most = 32;
    std::size_t queue = 4096;
    // What a message may wait (the session's --queue-wait).
    std::chrono::milliseconds queue_wait{5000};
    // How long the spawner may leave the listener's asks unread before it
    // counts as gone. It reads them between starts of bubblewrap, which
    // take milliseconds; seconds of silence are a spawner that is stuck.
    std::chrono::milliseconds patience{5000};
};

}  // namespace server
