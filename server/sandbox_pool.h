// The warm pool: sandboxes started ahead of need, each checked to have
// written exactly the prompt, handed out one per message, never reused.
//
// It keeps `warm` sandboxes ready and never more than `most` alive at once
// (warm, starting or judging). A message that finds none ready waits in a
// bounded queue, first come first served; a start that fails is replaced,
// and starts that keep failing (a corpus that became unreadable) switch the
// pool to broken: it stops starting sandboxes, refuses what waits, and tries
// one start again after a growing pause, rather than spinning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "server/sandbox.h"

namespace server {

class SandboxPool {
public:
    struct Limits {
        std::size_t warm = 16;
        std::size_t most = 32;
        std::size_t queue = 4096;
        // How long a start may take to write its prompt.
        std::chrono::milliseconds start_timeout{10000};
    };
    // Gets a ready sandbox, or nullptr when the pool cannot give one (broken
    // or stopping).
    using Grant = std::function<void(std::shared_ptr<Sandbox>)>;
    using EventLog = std::function<void(const std::string& fields)>;

    SandboxPool(asio::io_context& io, SandboxPlan plan, std::string prompt, Limits limits,
                EventLog log);

    // Starts the first sandboxes; `done` gets "" once `warm` of them are
    // ready, or the reason the first failure gave.
    void prime(std::function<void(const std::string& failure)> done);

    // Asks for a sandbox. False, without a call of `grant`, when the queue
    // is full or the pool is broken; otherwise `grant` is called exactly
    // once, unless cancelled first with the returned ticket.
    bool request(Grant grant, std::uint64_t& ticket);
    void cancel(std::uint64_t ticket);

    // A new flag: sandboxes of earlier generations are no longer handed out.
    void retire_before(unsigned generation, std::string flag_reply);

    // Ends every sandbox not judging and starts no more; `ended` is called
    // once no sandbox is alive.
    void stop(std::function<void()> ended);

    // Whether `pid` is the process of a sandbox of this pool's that has not
    // been reaped yet (by its own Sandbox).
    bool owns(pid_t pid) const { return pids_.count(pid) != 0; }
    bool broken() const { return broken_; }
    std::size_t warm() const { return warm_.size(); }
    std::size_t waiting() const { return waiting_.size(); }
    std::size_t running() const { return alive_ - warm_.size() - starting_; }

private:
    struct Waiter {
        std::uint64_t ticket;
        Grant grant;
    };
    void fill();
    void fill_soon();
    void start_one();
    void on_ready(const std::shared_ptr<Sandbox>& sandbox, bool ready, const std::string& reason);
    void on_exit(const std::shared_ptr<Sandbox>& sandbox);
    void failed(const std::string& reason);
    void hand_out();
    void break_down();
    void try_again();

    asio::io_context& io_;
    SandboxPlan plan_;
    std::string prompt_;
    Limits limits_;
    EventLog log_;
    unsigned generation_ = 0;
    std::string flag_reply_;
    std::deque<std::shared_ptr<Sandbox>> warm_;
    std::deque<Waiter> waiting_;
    std::set<pid_t> pids_;
    std::size_t alive_ = 0;
    std::size_t starting_ = 0;
    std::uint64_t next_ticket_ = 1;
    unsigned failures_in_a_row_ = 0;
    bool broken_ = false;
    bool stopping_ = false;
    bool fill_posted_ = false;
    std::chrono::seconds pause_{1};
    asio::steady_timer retry_;
    std::function<void(const std::string&)> primed_;
    std::function<void()> ended_;
};

}  // namespace server
