// The spawner: the only process that starts, watches and ends sandboxes.
//
// It runs as the sandboxes' own account, with no privilege (bubblewrap
// makes the namespaces unprivileged), faces no network, and treats the
// listener as hostile: the listener can only ask for a sandbox or for the
// end of one it was lent (server/spawner/protocol.h), and nothing it sends
// reaches a command line or a path. It is the subreaper of its sandboxes,
// so that a process whose bubblewrap ended first is reaped here.
#pragma once

#include "server/spawner/pool.h"
#include "server/spawner/slot.h"

namespace spawner {

struct Settings {
    SlotPlan plan;
    Pool::Limits limits;
};

// Serves the listener on `listener` (a SOCK_SEQPACKET socket) until it
// closes or SIGTERM comes, then ends every sandbox. Returns the process's
// exit status.
int run(const Settings& settings, int listener);

}  // namespace spawner
