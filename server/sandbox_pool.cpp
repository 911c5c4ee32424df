#include "server/sandbox_pool.h"

#include <algorithm>
#include <cassert>

#include "server/log.h"

namespace server {
namespace {

// Starts that fail one after the other before the pool counts as broken,
// and the longest pause between its attempts to recover.
constexpr unsigned kFailuresToBreak = 3;
constexpr std::chrono::seconds kLongestPause{30};

}  // namespace

SandboxPool::SandboxPool(asio::io_context& io, SandboxPlan plan, std::string prompt, Limits limits,
                         EventLog log)
    : io_(io),
      plan_(std::move(plan)),
      prompt_(std::move(prompt)),
      limits_(limits),
      log_(std::move(log)),
      retry_(io) {
    assert(limits_.most >= 1);
}

void SandboxPool::prime(std::function<void(const std::string&)> done) {
    if (limits_.warm == 0) {
        done("");
        return;
    }
    primed_ = std::move(done);
    fill();
}

bool SandboxPool::request(Grant grant, std::uint64_t& ticket) {
    if (broken_ || stopping_ || waiting_.size() >= limits_.queue) return false;
    ticket = next_ticket_++;
    waiting_.push_back({ticket, std::move(grant)});
    hand_out();
    // The sandbox just handed out is replaced when it ends, a few
    // milliseconds on: a start now would fork the listener while the
    // judgement runs, and delay its reply. Only a pool running low, or a
    // message still waiting, starts one at once.
    if (!waiting_.empty() || warm_.size() * 2 < limits_.warm) fill_soon();
    return true;
}

void SandboxPool::cancel(std::uint64_t ticket) {
    std::erase_if(waiting_, [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
}

void SandboxPool::retire_before(unsigned generation, std::string flag_reply) {
    generation_ = generation;
    flag_reply_ = std::move(flag_reply);
    for (const auto& sandbox : warm_) sandbox->kill("retired");
    warm_.clear();
    fill();
}

void SandboxPool::stop(std::function<void()> ended) {
    stopping_ = true;
    ended_ = std::move(ended);
    retry_.cancel();
    for (const auto& sandbox : warm_) sandbox->kill("stopped");
    warm_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& waiter : waiting) waiter.grant(nullptr);
    if (alive_ == 0 && ended_) std::exchange(ended_, nullptr)();
}

// A start forks the listener, which takes a while: the replies already
// under way go out first.
void SandboxPool::fill_soon() {
    if (fill_posted_) return;
    fill_posted_ = true;
    asio::post(io_, [this] {
        fill_posted_ = false;
        fill();
    });
}

// Keeps `warm` ready, plus one for every message that waits, within `most`.
void SandboxPool::fill() {
    if (broken_ || stopping_) return;
    const std::size_t wanted = limits_.warm + waiting_.size();
    while (warm_.size() + starting_ < wanted && alive_ < limits_.most) start_one();
}

void SandboxPool::start_one() {
    std::string error;
    auto sandbox = Sandbox::start(io_, plan_, generation_, flag_reply_, error);
    if (!sandbox) {
        failed(error);
        return;
    }
    ++alive_;
    ++starting_;
    pids_.insert(sandbox->pid());
    auto timer = std::make_shared<asio::steady_timer>(io_, limits_.start_timeout);
    timer->async_wait([sandbox](const asio::error_code& cancelled) {
        if (!cancelled) sandbox->kill("");
    });
    sandbox->on_exit([this, weak = std::weak_ptr(sandbox)] { on_exit(weak.lock()); });
    sandbox->await_prompt(prompt_, [this, sandbox, timer](bool ready, const std::string& reason) {
        timer->cancel();
        --starting_;
        on_ready(sandbox, ready, reason);
    });
}

void SandboxPool::on_ready(const std::shared_ptr<Sandbox>& sandbox, bool ready,
                           const std::string& reason) {
    if (!ready) {
        failed(reason);
        return;
    }
    if (stopping_ || sandbox->generation() != generation_) {
        sandbox->kill("retired");
        fill_soon();
        return;
    }
    failures_in_a_row_ = 0;
    pause_ = std::chrono::seconds(1);
    if (broken_) {
        broken_ = false;
        log_("event=sandboxes-recovered");
    }
    warm_.push_back(sandbox);
    if (primed_ && warm_.size() >= std::min(limits_.warm, limits_.most)) {
        std::exchange(primed_, nullptr)("");
    }
    hand_out();
    fill_soon();
}

void SandboxPool::on_exit(const std::shared_ptr<Sandbox>& sandbox) {
    assert(alive_ > 0);
    --alive_;
    pids_.erase(sandbox->pid());
    // A ready sandbox that ended by itself is of no use; it counts as a
    // failed start.
    const auto found = std::find(warm_.begin(), warm_.end(), sandbox);
    if (found != warm_.end()) {
        warm_.erase(found);
        failed("a ready sandbox ended before it was used");
    }
    if (stopping_ && alive_ == 0 && ended_) {
        std::exchange(ended_, nullptr)();
        return;
    }
    fill_soon();
}

void SandboxPool::failed(const std::string& reason) {
    if (stopping_) return;
    if (primed_) {
        std::exchange(primed_, nullptr)(reason);
        return;
    }
    log_("event=sandbox-start-failed detail=" + logfmt_value(reason));
    if (++failures_in_a_row_ >= kFailuresToBreak && !broken_) {
        break_down();
        return;
    }
    if (broken_) {
        try_again();
        return;
    }
    // The next start comes from the event loop: a failure that repeats at
    // once must not recurse.
    fill_soon();
}

void SandboxPool::hand_out() {
    while (!warm_.empty() && !waiting_.empty()) {
        auto sandbox = warm_.front();
        warm_.pop_front();
        auto waiter = std::move(waiting_.front());
        waiting_.pop_front();
        waiter.grant(sandbox);
    }
}

void SandboxPool::break_down() {
    broken_ = true;
    log_("event=sandboxes-broken retry_s=" + std::to_string(pause_.count()));
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& waiter : waiting) waiter.grant(nullptr);
    try_again();
}

// One start after a pause that doubles each time, up to kLongestPause.
void SandboxPool::try_again() {
    retry_.expires_after(pause_);
    pause_ = std::min(pause_ * 2, kLongestPause);
    retry_.async_wait([this](const asio::error_code& cancelled) {
        if (cancelled || stopping_ || !broken_) return;
        if (alive_ < limits_.most) start_one();
    });
}

}  // namespace server
