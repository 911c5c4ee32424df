#include "server/listener/sandbox_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "server/channel.h"
#include "server/log.h"

namespace server {

SandboxPool::SandboxPool(asio::io_context& io, Limits limits, std::chrono::seconds cpu_limit,
                         EventLog log)
    : io_(io), limits_(limits), cpu_limit_(cpu_limit), log_(std::move(log)) {}

void SandboxPool::connect(int socket) {
    if (link_) lost(link_->up() ? "a new spawner came" : link_->why());
    // Each sandbox ask waits for its grant, and each lent sandbox may be
    // asked to end: no more than that is ever outstanding.
    link_ = std::make_shared<SpawnerLink>(io_, socket, 2 * limits_.most, limits_.patience,
                                          [this](const SpawnerLink& link, const std::string& why) {
                                              if (&link == link_.get()) lost(why);
                                          });
    broken_ = false;
    spawner_warm_ = 0;
    spawner_running_ = 0;
    read_tells();
    pump();  // retries that waited for this spawner
}

void SandboxPool::prime(std::function<void(const std::string&)> done) {
    primed_ = std::move(done);
    if (limits_.warm == 0) std::exchange(primed_, nullptr)("");
}

bool SandboxPool::request(const std::string& peer, Grant grant, std::uint64_t& place) {
    if (broken()) return false;
    return queue(peer, std::move(grant), place);
}

bool SandboxPool::request_again(const std::string& peer, Grant grant, std::uint64_t& place) {
    if (broken_) return false;
    return queue(peer, std::move(grant), place);
}

bool SandboxPool::queue(const std::string& peer, Grant grant, std::uint64_t& place) {
    if (stopping_ || turns_.size() >= limits_.queue) return false;
    // Admitted by its place in turn: what is served before it must be
    // judged within the wait.
    const std::size_t in_time = room();
    if (turns_.ahead_of_next(peer, in_time) >= in_time) return false;
    place = next_place_++;
    turns_.push(peer, place);
    grants_.emplace(place, std::move(grant));
    pump();
    return true;
}

void SandboxPool::cancel(std::uint64_t place) {
    if (turns_.cancel(place)) grants_.erase(place);
}

SandboxPool::Grant SandboxPool::next_in_turn() {
    const auto found = grants_.find(turns_.pop());
    assert(found != grants_.end());
    Grant grant = std::move(found->second);
    grants_.erase(found);
    return grant;
}

std::size_t SandboxPool::room() const {
    constexpr auto kWindow = std::chrono::seconds(10);
    // Until a window's worth of judging was seen, the rate is not known.
    if (granted_.empty() || Clock::now() - granted_.front() < kWindow / 2) return limits_.queue;
    const double per_second =
        static_cast<double>(granted_.size()) / std::chrono::duration<double>(kWindow).count();
    const double in_time = per_second * std::chrono::duration<double>(limits_.queue_wait).count();
    return std::max(limits_.most, static_cast<std::size_t>(in_time));
}

void SandboxPool::set_flag_reply(const std::string& flag_reply) {
    flag_replies_->serve(flag_reply);
}

void SandboxPool::stop() {
    stopping_ = true;
    spare_.clear();
    refuse_all();
}

void SandboxPool::refuse_all() {
    while (!turns_.empty()) next_in_turn()(nullptr);
}

// Spare sandboxes first, to the waiters in turn; then one ask for every
// message still waiting.
void SandboxPool::pump() {
    while (!spare_.empty() && !turns_.empty()) {
        auto sandbox = std::move(spare_.front());
        spare_.pop_front();
        const Clock::time_point now = Clock::now();
        granted_.push_back(now);
        while (now - granted_.front() > std::chrono::seconds(10)) granted_.pop_front();
        next_in_turn()(std::move(sandbox));
    }
    while (link_ && link_->up() && asked_ < turns_.size() && asked_ < limits_.most) {
        link_->ask(spawner::AskKind::sandbox, next_ask_++);
        ++asked_;
    }
}

void SandboxPool::read_tells() {
    link_->socket().async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, link = std::weak_ptr<SpawnerLink>(link_)](const asio::error_code& error) {
            if (error || link.lock() != link_) return;
            take_tells();
        });
}

// Takes what the spawner has told, as it comes. A tell may take the link
// down (an ask that failed on the way); the loop then stops, and the loss
// is dealt with after it.
void SandboxPool::take_tells() {
    const std::shared_ptr<SpawnerLink> link = link_;
    std::string wrong;
    while (link->up() && wrong.empty()) {
        spawner::Tell tell{};
        int fds[spawner::kGrantedDescriptors] = {-1, -1, -1};
        const Received got = reserve_.around(
            [&] { return receive_record(link->socket().native_handle(), tell, fds, true); });
        if (got == Received::nothing) {
            read_tells();
            return;
        }
        const bool granted = tell.kind == spawner::TellKind::granted;
        if (got == Received::closed) {
            wrong = "it closed its socket";
        } else if (got != Received::record || granted != (fds[0] >= 0)) {
            for (const int fd : fds) {
                if (fd >= 0) close(fd);
            }
            wrong = "it sent a malformed record";
        } else if (!take(tell, fds)) {
            wrong = "it sent a record of an unknown kind";
        }
    }
    // Lost on the way: told from the event loop already.
    if (wrong.empty() || link != link_) return;
    lost(wrong);
}

bool SandboxPool::take(const spawner::Tell& tell, const int (&fds)[3]) {
    switch (tell.kind) {
        case spawner::TellKind::granted: {
            if (asked_ > 0) --asked_;
            auto sandbox =
                std::make_shared<Sandbox>(io_, tell.id, fds, link_, flag_replies_, cpu_limit_);
            sandbox->read_errors();
            lent_[tell.id] = sandbox;
            if (stopping_) return true;  // dropped: ended at once
            spare_.push_back(std::move(sandbox));
            pump();
            return true;
        }
        case spawner::TellKind::refused:
            if (asked_ > 0) --asked_;
            if (!turns_.empty()) next_in_turn()(nullptr);
            return true;
        case spawner::TellKind::ended: {
            const auto found = lent_.find(tell.id);
            if (found == lent_.end()) return true;
            if (auto sandbox = found->second.lock()) sandbox->ended(tell.wait_status, tell.cpu_us);
            lent_.erase(found);
            return true;
        }
        case spawner::TellKind::failed:
            if (primed_) {
                const std::string detail(tell.detail, strnlen(tell.detail, sizeof tell.detail));
                std::exchange(primed_, nullptr)(detail);
            }
            return true;
        case spawner::TellKind::state:
            spawner_warm_ = tell.warm;
            spawner_running_ = tell.running;
            broken_ = tell.broken != 0;
            if (broken_) refuse_all();
            if (primed_ && (broken_ || spawner_warm_ >= std::min(limits_.warm, limits_.most))) {
                std::exchange(primed_,
                              nullptr)(broken_ ? "the sandboxes keep failing to start" : "");
            }
            return true;
    }
    return false;
}

// The spawner is gone (it is restarted by the supervisor): what it had
// lent has ended with it, and nothing can be granted until a new one
// comes. Said once, with why.
void SandboxPool::lost(const std::string& why) {
    log_("event=spawner-lost reason=" + logfmt_value(why));
    const std::shared_ptr<SpawnerLink> link = std::exchange(link_, nullptr);
    link->close();
    asked_ = 0;
    spawner_warm_ = 0;
    spawner_running_ = 0;
    spare_.clear();
    // Those waiting are refused first: a lent sandbox's end may ask again
    // at once, and that ask waits for the next spawner.
    refuse_all();
    auto lent = std::move(lent_);
    lent_.clear();
    for (auto& [id, weak] : lent) {
        if (auto sandbox = weak.lock()) sandbox->lost();
    }
    if (primed_) std::exchange(primed_, nullptr)("the spawner ended");
}

}  // namespace server
