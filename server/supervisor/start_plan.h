// The start plan: everything the supervisor checks and readies before any
// process starts, so that a problem is one line and status 1 before
// anything serves. The accounts, the flag, the addresses (bound at once,
// so that a port in use is a start-up failure), the open-files budget,
// the served copies, the passage's message, and the spawner's settings.
// Whether the service runs without root is decided here, once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "server/listener/listener.h"
#include "server/settings.h"
#include "server/spawner/spawner.h"
#include "server/supervisor/accounts.h"
#include "server/supervisor/served_copies.h"

namespace server {

// A reason not to start, one line.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file the start copies or reads (the challenge, the init, the corpus,
// the passage), whole, as an untrusted file (deployment::read_file).
// Throws StartError.
std::string read_start_file(const std::string& path);

struct StartPlan {
    // Started without root: no account to switch to, no watchdog (README,
    // "Starting without root").
    bool without_root = false;
    supervisor::Account sandboxes{};
    supervisor::Account listener{};
    std::string flag;  // the flag file's bytes, served first
    // What the listener is handed: its listening sockets, its budget of
    // connections, its account, the flag and the passage's message. The
    // sockets between the processes are the children's to add.
    ListenerStart listener_start;
    spawner::Settings spawner;
    std::optional<ServedCopies> copies;
};

// Checks and readies everything, in that order; throws StartError or
// supervisor::AccountError with the first problem.
StartPlan plan_start(const Settings& settings);

// The tickets' keys (--team-key, --gzctf-key) read into `start`, in memory
// only; throws StartError naming the file, never quoting its bytes. Called
// once the processes that must not hold them are started (children.cpp).
void read_ticket_keys(const Settings& settings, ListenerStart& start);

// Bubblewrap's command for a slot of the deployment directory itself, for
// benchmarks and operators: what the spawner runs, with paths that exist
// outside it.
std::vector<std::string> sandbox_command(const Settings& settings);

}  // namespace server
