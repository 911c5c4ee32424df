// Time as the pool reads it and waits on it: the event loop's steady clock
// in the service, a clock a test moves by hand (so that a test of pauses
// lasting seconds takes milliseconds).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace spawner {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    // One expiry at a time, which belongs to the arm that set it.
    class Alarm {
    public:
        virtual ~Alarm() = default;
        // Calls `expired` once `after` has passed, from the event loop,
        // unless armed again or cancelled first.
        virtual void arm(duration after, std::function<void()> expired) = 0;
        virtual void cancel() = 0;
    };

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual std::unique_ptr<Alarm> alarm() = 0;
};

// The steady clock, its alarms on `io`'s timers.
class SteadyClock final : public Clock {
public:
    explicit SteadyClock(asio::io_context& io) : io_(io) {}
    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Alarm> alarm() override;

private:
    asio::io_context& io_;
};

}  // namespace spawner
