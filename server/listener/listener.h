// The listener: the process that faces the players. It holds connections,
// timers, the tickets, the proof of work, the log and the figures; it gets
// sandboxes from the spawner, and its flag and the tickets' keys from the
// supervisor (the team key, in memory only, is this process's alone once it
// runs), and holds no privilege: before it reads a player's byte it runs
// as its own account with every capability set empty and its own seccomp
// filter (server/listener/confine.h). It never forks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "server/listener/confine.h"
#include "server/listener/labels.h"
#include "server/settings.h"
#include "teams/teams.h"

namespace server {

// What the supervisor hands the listener when it starts it.
struct ListenerStart {
    struct Socket {
        int fd;
        Entry entry;
    };
    std::vector<Socket> sockets;  // bound and listening
    int metrics = -1;             // the figures' listening socket; -1 for none
    int spawner = -1;             // SOCK_SEQPACKET to the spawner
    int supervisor = -1;          // SOCK_SEQPACKET to the supervisor
    pid_t supervisor_pid = 0;     // the listener dies with it
    // The passage encoded with the corpus's code, judged once before
    // serving; empty for no check.
    std::string check_message;
    std::string flag;  // the flag file's bytes
    // Tickets' keys, read by the supervisor after the spawner started and
    // held in memory only: none when not given.
    std::optional<teams::TeamKey> team_key;
    std::optional<teams::GzctfKey> gzctf_key;
    std::size_t max_connections = 0;
    rlim_t open_files = 0;
    listener::Confinement confinement;
    std::string sandbox_user;  // how the log names the sandboxes' user
    // What the supervisor found, for the banner: whether bubblewrap caps
    // each slot's user namespaces itself (false where /proc/sys is
    // read-only, and the seccomp filters alone keep nested ones out).
    bool user_namespaces_capped = true;
};

// Serves until SIGTERM or SIGINT; returns the process's exit status. A
// problem before serving is one line and 1.
int run_listener(const Settings& settings, const ListenerStart& start);

}  // namespace server
