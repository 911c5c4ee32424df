// The listener's side of the pool: messages waiting for a sandbox, and the
// asks to the spawner that serve them.
//
// A message that finds no sandbox waits its turn, and turns go round the
// peers (see turns.h), so that a crowd sending back to back cannot starve
// players who send one message. A message is queued only when what would
// be served before it can be judged within --queue-wait at the rate of the
// last 10 s (and never fewer than the spawner may run at once); otherwise
// it gets the busy line at once rather than after the wait. So a peer's
// first message gets in while another peer's tenth does not. The pool asks the spawner for one
// sandbox per waiting message, never more at once than the spawner may run. While the spawner
// reports its pool broken, or is gone (it is being restarted), nothing is queued and waiting
// messages are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "server/listener/descriptor_reserve.h"
#include "server/listener/sandbox.h"
#include "server/listener/serving_settings.h"
#include "server/listener/turns.h"

namespace server {

class SandboxPool {
public:
    using Limits = SandboxLimits;
    // Gets a ready sandbox, or nullptr when the pool cannot give one (broken
    // or stopping).
    using Grant = std::function<void(std::shared_ptr<Sandbox>)>;
    using EventLog = std::function<void(const std::string& fields)>;

    SandboxPool(asio::io_context& io, Limits limits, std::chrono::seconds cpu_limit, EventLog log);

    // A spawner to ask, on `socket` (a new one after a restart).
    void connect(int socket);

    // `done` gets "" once the spawner has `warm` challenges ready, or a
    // reason once it is broken or gone.
    void prime(std::function<void(const std::string& failure)> done);

    // Asks for a sandbox for a message of `peer`. False, without a call of
    // `grant`, when the queue is full, when what would be served first
    // cannot be judged within the wait, or when the pool is broken; otherwise `grant` is called
    // exactly once, unless cancelled first with the returned place.
    bool request(const std::string& peer, Grant grant, std::uint64_t& place);
    // The same for a message whose sandbox ended before it wrote a byte,
    // which may also wait while the spawner is gone and being replaced:
    // its one retry then goes to the new spawner, not to a busy line.
    bool request_again(const std::string& peer, Grant grant, std::uint64_t& place);
    void cancel(std::uint64_t place);

    // What a solved run writes now; the one before still counts (see
    // FlagReplies), for the sandboxes lent already too.
    void set_flag_reply(const std::string& flag_reply);

    // Refuses what waits and asks for nothing more.
    void stop();

    bool broken() const { return broken_ || !link_ || !link_->up(); }
    std::size_t warm() const { return spare_.size() + spawner_warm_; }
    std::size_t waiting() const { return turns_.size(); }
    std::size_t running() const { return spawner_running_; }

private:
    using Clock = std::chrono::steady_clock;
    bool queue(const std::string& peer, Grant grant, std::uint64_t& place);
    // The next waiter in turn, taken out of the queue.
    Grant next_in_turn();
    // How many may wait: what the last 10 s say can be judged in time.
    std::size_t room() const;
    void read_tells();
    void take_tells();
    // False for a tell of no known kind.
    bool take(const spawner::Tell& tell, const int (&fds)[3]);
    void lost(const std::string& why);
    void pump();
    void refuse_all();

    asio::io_context& io_;
    Limits limits_;
    std::chrono::seconds cpu_limit_;
    EventLog log_;
    std::shared_ptr<SpawnerLink> link_;  // none while the spawner is gone
    DescriptorReserve reserve_{spawner::kGrantedDescriptors};
    std::shared_ptr<FlagReplies> flag_replies_ = std::make_shared<FlagReplies>();
    Turns turns_;
    std::map<std::uint64_t, Grant> grants_;       // of the places in turns_
    std::deque<Clock::time_point> granted_;       // over the last 10 s
    std::deque<std::shared_ptr<Sandbox>> spare_;  // granted, not yet wanted
    std::map<std::uint64_t, std::weak_ptr<Sandbox>> lent_;
    std::size_t asked_ = 0;
    std::uint64_t next_place_ = 1;
    std::uint64_t next_ask_ = 1;
    std::size_t spawner_warm_ = 0;
    std::size_t spawner_running_ = 0;
    bool broken_ = false;
    bool stopping_ = false;
    std::function<void(const std::string&)> primed_;
};

}  // namespace server
