/*
 * Puts the pool's alarms on the event loop: each alarm that SteadyClock hands out owns one timer,
 * so arming or cancelling one leaves the others alone.
 */
#include "server/spawner/clock.h"

#include "server/timer.h"

namespace spawner {
namespace {

class TimerAlarm final : public Clock::Alarm {
public:
    explicit TimerAlarm(asio::io_context& io) : timer_(io) {}
    void arm(Clock::duration after, std::function<void()> expired) override {
        timer_.arm(after, std::move(expired));
    }
    void cancel() override { timer_.cancel(); }

private:
    server::Timer timer_;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SteadyClock::alarm() { return std::make_unique<TimerAlarm>(io_); }

}  // namespace spawner
