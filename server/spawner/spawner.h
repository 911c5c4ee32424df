// The spawner: the only process that starts, watches and ends sandboxes.
//
// It runs as the sandboxes' own account, with no privilege (bubblewrap
// makes the namespaces unprivileged) and under a seccomp filter of its own
// (server/spawner/confine.h), faces no network, and treats the listener as
// hostile: the listener can only ask for a sandbox or for the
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
// closes or SIGTERM comes, or the listener breaks the protocol or leaves
// its tells unread past the patience (server/spawner/protocol.h; logged
// as event=spawner-stopping with the reason), then ends every sandbox.
// Returns the process's exit status: 0, or 1 when its filter could not be
// loaded (logged the same way).
int run(const Settings& settings, int listener);

}  // namespace spawner
