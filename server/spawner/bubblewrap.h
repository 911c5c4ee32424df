// bubblewrap's command for a slot, written once: the spawner runs it, and
// `fano-server --print-sandbox-command` prints it for benchmarks and
// operators.
//
// A slot gets new user, PID, IPC, network, UTS and cgroup namespaces, an
// empty read-only root holding only the init, the challenge and the
// directory with corpus.txt and flag (the binaries of /usr too when the
// challenge is dynamically linked), no /proc, no /dev beyond what
// bubblewrap makes, no writable path; the slot's seccomp program is read
// from descriptor kSlotFilterFd. The init runs as PID 1 (--as-pid-1), with
// the limits it gives the challenge on its command line.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace spawner {

// bubblewrap reads the slot's filter from this descriptor; the init's own
// descriptors (slot/protocol.h) follow it.
constexpr int kSlotFilterFd = 5;

struct SlotPaths {
    std::string init;       // the fano-slot-init binary, on the host
    std::string challenge;  // the challenge binary, on the host
    std::string files;      // the host directory holding corpus.txt and flag
    bool dynamic = false;   // the challenge needs the system's libraries
};

struct ChallengeLimits {
    rlim_t cpu_seconds = 5;
    rlim_t memory_bytes = 64 << 20;
    rlim_t open_files = 32;
};

// Whether bubblewrap can cap a slot's user namespaces at the one it makes
// (--disable-userns); not where /proc/sys is read-only (containers), where
// both seccomp programs keep nested namespaces out alone.
bool can_disable_user_namespaces();

// The whole argv, starting with bubblewrap's path.
std::vector<std::string> bubblewrap_command(const SlotPaths& paths, const ChallengeLimits& limits);

}  // namespace spawner
