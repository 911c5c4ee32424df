// A slot: one sandbox whose namespaces are made once, judging many
// messages in turn, one at a time (server/slot/protocol.h says how).
//
// The pool sees slots only through this interface, so that its policy
// (warm challenges, recycling, back-off) can be tested with fake slots.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

namespace spawner {

class Slot {
public:
    // The challenge of `id` wrote exactly the prompt (true), or failed to
    // (false, with a reason that never holds what it wrote).
    using Ready = std::function<void(bool ready, const std::string& reason)>;
    // The challenge of `id` ended: its wait status and CPU time.
    using Ended = std::function<void(std::uint64_t id, int wait_status, std::int64_t cpu_us)>;
    // The slot itself ended (its bubblewrap was reaped): its exit status and
    // the start of its standard error.
    using Exited = std::function<void(int wait_status, const std::string& errors)>;

    virtual ~Slot() = default;

    // Starts a challenge named `id` and reads its output until it has
    // written `prompt`; calls `ready` once.
    virtual void prepare(std::uint64_t id, const std::string& prompt, Ready ready) = 0;
    // The challenge's standard input, output and error, for the listener;
    // the slot keeps no copy.
    virtual std::array<int, 3> lend() = 0;
    // Ends the slot now, whatever it runs.
    virtual void kill() = 0;
    // Ends the slot once its current challenge, if any, has ended.
    virtual void retire() = 0;
    // Its bubblewrap's process, which it reaps itself; 0 for none.
    virtual pid_t pid() const = 0;

    void on_ended(Ended handler) { ended_ = std::move(handler); }
    void on_exited(Exited handler) { exited_ = std::move(handler); }

protected:
    Ended ended_;
    Exited exited_;
};

// Everything a real slot is started with, fixed for the service's life.
struct SlotPlan {
    std::vector<std::string> argv;                // bubblewrap and its arguments
    std::vector<unsigned char> slot_filter;       // the BPF program bubblewrap loads
    std::vector<unsigned char> challenge_filter;  // the one the init adds per challenge
    unsigned processes = 64;                      // RLIMIT_NPROC of the sandbox account
    std::chrono::milliseconds prompt_timeout{10000};
};

// Starts bubblewrap under `plan`; nullptr and `error` set when not even the
// process could be made.
std::shared_ptr<Slot> launch_slot(asio::io_context& io, const SlotPlan& plan, std::string& error);

}  // namespace spawner
