// A steady timer for one state machine, whose every expiry belongs to the
// state that armed it.
//
// Asio cannot take back an expiry that has already fired and waits in the
// event loop's queue: cancelling the timer then changes nothing, and the
// handler runs with success. So each arm and each cancel starts a new
// generation, and an expiry of an earlier generation does nothing. Without
// it, a player granted a sandbox in the same turn as its queue timeout is
// told the busy line and then judged.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <asio/steady_timer.hpp>

namespace server {

class Timer {
public:
    // On an executor or an io_context, as asio's timer.
    template <class Executor>
    explicit Timer(Executor&& executor) : timer_(std::forward<Executor>(executor)) {}

    // Calls `expired()` after `limit`, unless the timer is armed again or
    // cancelled first. `expired` must keep the timer's owner alive (it
    // captures the owner's shared pointer, say): the timer is read when the
    // expiry comes.
    template <class Expired>
    void arm(std::chrono::steady_clock::duration limit, Expired expired) {
        const std::uint64_t armed = ++generation_;
        timer_.expires_after(limit);
        timer_.async_wait(
            [this, armed, expired = std::move(expired)](const asio::error_code& cancelled) mutable {
                if (!cancelled && armed == generation_) expired();
            });
    }

    // No expiry armed so far will call its handler.
    void cancel() {
        ++generation_;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
};

}  // namespace server
