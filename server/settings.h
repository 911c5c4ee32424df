// Everything the listener is told on its command line, checked and with
// its defaults.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "server/listener/peer.h"
#include "server/listener/serving_settings.h"
#include "teams/teams.h"

namespace server {

struct Settings {
    // Where players connect: addresses (IPv4 or IPv6, each its own socket)
    // on one port; the probes' listener and the figures, ADDRESS:PORT each,
    // off when empty.
    std::vector<std::string> binds = {"127.0.0.1"};
    unsigned port = 1337;
    std::string probe_bind;
    std::string metrics_bind;
    // HOST:PORT as players dial it, when that is not a bound address (a
    // load balancer's); for the banner only. Empty when not given.
    std::string public_address;
    int backlog = 4096;

    // What is served: a deployment directory with corpus.txt, the flag
    // file (watched for changes), the challenge binary, and the service's
    // own user that sandboxes run as (empty, when started without root
    // and --user is not given: the starting user).
    std::string dir;
    std::string flag;
    std::string binary;
    bool dynamic = false;  // the binary needs the system's libraries
    std::string user = "fano-challenge";
    // The listener's own account, which reads players' bytes and holds
    // nothing else (empty as --user is).
    std::string listener_user = "fano-listener";
    // The slots' init; empty: fano-slot-init beside this program.
    std::string init_binary;
    std::string runtime_parent = "/tmp";
    // The passage file: its message, encoded with the corpus's code, must
    // get the flag when judged once in a sandbox before the service
    // listens. No check when empty.
    std::string check_passage;
    // Stop after the checks, without serving.
    bool check_only = false;

    // Tickets: the event's team key (turns tickets and team flags on), a
    // GZCTF game's public key (its team tokens as tickets), and the name
    // that binds tickets and team flags to this challenge. Off when both
    // files are empty.
    std::string team_key;
    std::string gzctf_key;
    std::string challenge_name{teams::kDefaultChallenge};

    SessionSettings session;
    std::size_t max_connections = 4096;
    // Sources whose connections start with a PROXY header that names the
    // player (load balancers); no other source may send one.
    std::vector<Prefix> proxy_from;
    SandboxLimits sandboxes;
    // A slot is recycled after this many messages or seconds; with fresh
    // namespaces, after every message.
    std::size_t slot_messages = 1000;
    unsigned slot_seconds = 600;
    bool fresh_namespaces = false;
    std::chrono::milliseconds start_timeout{10000};
    // Print bubblewrap's command for a slot, and stop.
    bool print_sandbox_command = false;
    // The listener tries to run a program once it serves, which its filter
    // forbids: for the tests of its confinement.
    bool test_exec_after_start = false;
    // Each GET /test-stall on the figures' endpoint answers, then blocks the
    // listener's event loop this long: for the tests of the figures that
    // must show a stall. Zero: no such path.
    std::chrono::milliseconds test_stall{0};
    rlim_t cpu_seconds = 5;
    rlim_t memory_bytes = 64 << 20;
    rlim_t open_files = 32;
    double grace_seconds = 10;
    // Lines printed after the service's own banner (how to play, say).
    std::vector<std::string> banner;
};

// Runs the service until SIGTERM or SIGINT; returns the exit status. A
// problem found before listening is one line on standard error and 1.
int serve(const Settings& settings);

}  // namespace server
