#include "server/listener/sandbox_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <csignal>

#include "server/channel.h"

namespace server {
namespace {

// How a sandbox whose spawner is gone counts: ended from outside.
constexpr int kLostStatus = SIGKILL;

}  // namespace

SandboxPool::SandboxPool(asio::io_context& io, Limits limits, std::chrono::seconds cpu_limit,
                         EventLog log)
    : io_(io), limits_(limits), cpu_limit_(cpu_limit), log_(std::move(log)) {}

void SandboxPool::connect(int socket) {
    if (watch_) lost();
    link_ = std::make_shared<SpawnerLink>(socket);
    // The link owns the descriptor; the watch only waits on it.
    watch_ = std::make_unique<asio::posix::stream_descriptor>(io_, dup(socket));
    broken_ = false;
    spawner_warm_ = 0;
    spawner_running_ = 0;
    read_tells();
}

void SandboxPool::prime(std::function<void(const std::string&)> done) {
    primed_ = std::move(done);
    if (limits_.warm == 0) std::exchange(primed_, nullptr)("");
}

bool SandboxPool::request(Grant grant, std::uint64_t& ticket) {
    if (broken() || stopping_ || waiting_.size() >= limits_.queue) return false;
    ticket = next_ticket_++;
    waiting_.push_back({ticket, std::move(grant)});
    pump();
    return true;
}

void SandboxPool::cancel(std::uint64_t ticket) {
    std::erase_if(waiting_, [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
}

void SandboxPool::set_flag_reply(std::string flag_reply) {
    flag_reply_ = std::make_shared<const std::string>(std::move(flag_reply));
}

void SandboxPool::stop() {
    stopping_ = true;
    spare_.clear();
    refuse_all();
}

void SandboxPool::refuse_all() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& waiter : waiting) waiter.grant(nullptr);
}

// Spare sandboxes first; then one ask for every message still waiting.
void SandboxPool::pump() {
    while (!spare_.empty() && !waiting_.empty()) {
        auto sandbox = std::move(spare_.front());
        spare_.pop_front();
        auto waiter = std::move(waiting_.front());
        waiting_.pop_front();
        waiter.grant(std::move(sandbox));
    }
    while (link_ && asked_ < waiting_.size() && asked_ < limits_.most) {
        if (!link_->ask(spawner::AskKind::sandbox, next_ask_++)) {
            lost();
            return;
        }
        ++asked_;
    }
}

void SandboxPool::read_tells() {
    watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, watch = watch_.get()](const asio::error_code& error) {
                           if (error || watch != watch_.get()) return;
                           take_tells();
                       });
}

void SandboxPool::take_tells() {
    for (;;) {
        spawner::Tell tell{};
        int fds[3] = {-1, -1, -1};
        const Received got = receive_record(link_->socket(), tell, fds, true);
        if (got == Received::nothing) break;
        const bool granted = tell.kind == spawner::TellKind::granted;
        if (got != Received::record || granted != (fds[0] >= 0)) {
            for (const int fd : fds) {
                if (fd >= 0) close(fd);
            }
            log_("event=spawner-lost");
            lost();
            return;
        }
        take(tell, fds);
    }
    read_tells();
}

void SandboxPool::take(const spawner::Tell& tell, const int (&fds)[3]) {
    switch (tell.kind) {
        case spawner::TellKind::granted: {
            if (asked_ > 0) --asked_;
            auto sandbox =
                std::make_shared<Sandbox>(io_, tell.id, fds, link_, flag_reply_, cpu_limit_);
            sandbox->read_errors();
            lent_[tell.id] = sandbox;
            if (stopping_) return;  // dropped: ended at once
            spare_.push_back(std::move(sandbox));
            pump();
            return;
        }
        case spawner::TellKind::refused:
            if (asked_ > 0) --asked_;
            if (!waiting_.empty()) {
                auto waiter = std::move(waiting_.front());
                waiting_.pop_front();
                waiter.grant(nullptr);
            }
            return;
        case spawner::TellKind::ended: {
            const auto found = lent_.find(tell.id);
            if (found == lent_.end()) return;
            if (auto sandbox = found->second.lock()) sandbox->ended(tell.wait_status, tell.cpu_us);
            lent_.erase(found);
            return;
        }
        case spawner::TellKind::failed:
            if (primed_) {
                const std::string detail(tell.detail, strnlen(tell.detail, sizeof tell.detail));
                std::exchange(primed_, nullptr)(detail);
            }
            return;
        case spawner::TellKind::state:
            spawner_warm_ = tell.warm;
            spawner_running_ = tell.running;
            broken_ = tell.broken != 0;
            if (broken_) refuse_all();
            if (primed_ && (broken_ || spawner_warm_ >= std::min(limits_.warm, limits_.most))) {
                std::exchange(primed_,
                              nullptr)(broken_ ? "the sandboxes keep failing to start" : "");
            }
            return;
    }
    log_("event=spawner-lost");
    lost();
}

// The spawner is gone (it is restarted by the supervisor): what it had
// lent has ended with it, and nothing can be granted until a new one comes.
void SandboxPool::lost() {
    link_.reset();
    watch_.reset();
    asked_ = 0;
    spawner_warm_ = 0;
    spawner_running_ = 0;
    spare_.clear();
    auto lent = std::move(lent_);
    lent_.clear();
    for (auto& [id, weak] : lent) {
        if (auto sandbox = weak.lock()) sandbox->ended(kLostStatus, -1);
    }
    refuse_all();
    if (primed_) std::exchange(primed_, nullptr)("the spawner ended");
}

}  // namespace server
