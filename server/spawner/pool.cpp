#include "server/spawner/pool.h"

#include <sys/wait.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include <asio/post.hpp>

#include "server/log.h"

namespace spawner {
namespace {

// Starts that fail one after the other before a fault episode opens, and
// the longest pause between its trials.
constexpr unsigned kFailuresToBreak = 3;
constexpr std::chrono::seconds kLongestPause{30};

}  // namespace

Pool::Pool(asio::io_context& io, Clock& clock, Launch launch, std::string prompt, Limits limits,
           Reply tell, EventLog log)
    : io_(io),
      clock_(clock),
      launch_(std::move(launch)),
      prompt_(std::move(prompt)),
      limits_(limits),
      tell_(std::move(tell)),
      log_(std::move(log)),
      retry_(clock.alarm()),
      trim_(clock.alarm()) {
    assert(limits_.most >= 1 && limits_.messages_per_slot >= 1);
    fill();
    report_state();
}

void Pool::ask(std::uint64_t place) {
    if (broken_ && ready_.empty()) {
        tell_(tell_of(TellKind::refused, place, 0), {});
        return;
    }
    if (stopping_ || asked_.size() >= limits_.most) {
        tell_(tell_of(TellKind::refused, place, 0), {});
        return;
    }
    asked_.push_back(place);
    grant();
    fill();
    report_state();
}

void Pool::end(std::uint64_t id) {
    const auto found = lent_.find(id);
    if (found != lent_.end()) found->second->kill();
}

void Pool::stop(std::function<void()> ended) {
    stopping_ = true;
    ended_ = std::move(ended);
    retry_->cancel();
    trim_->cancel();
    for (const std::uint64_t place : asked_) tell_(tell_of(TellKind::refused, place, 0), {});
    asked_.clear();
    for (auto& [slot, entry] : slots_) entry.slot->kill();
    if (slots_.empty() && ended_) std::exchange(ended_, nullptr)();
}

bool Pool::owns(pid_t pid) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [pid](const auto& slot) { return slot.second.slot->pid() == pid; });
}

bool Pool::due(const Entry& entry) const {
    return entry.served >= limits_.messages_per_slot ||
           clock_.now() - entry.born >= limits_.slot_lifetime;
}

// Keeps `warm` challenges ready or under way, plus one for every sandbox
// asked for, within `most` slots; none while an episode lasts.
void Pool::fill() {
    if (broken_ || stopping_) return;
    // A lent slot comes back within milliseconds and is prepared again, so
    // it counts: a new slot (a new bubblewrap) is started only when more is
    // asked for than ready, preparing and lent slots will give. A start that
    // fails at once ends the round: its retry comes from the event loop.
    const std::size_t wanted = limits_.warm + asked_.size();
    while (!broken_ && ready_.size() + preparing_ + lent_.size() < wanted &&
           slots_.size() < limits_.most) {
        if (!launch_one()) return;
    }
}

bool Pool::launch_one() {
    std::string error;
    std::shared_ptr<Slot> slot = launch_(error);
    if (!slot) {
        Entry none;
        none.episode = episode_;
        failed(none, error);
        return false;
    }
    Slot* key = slot.get();
    slot->on_ended([this, key](std::uint64_t id, int status, std::int64_t cpu) {
        on_challenge_end(key, id, status, cpu);
    });
    slot->on_exited(
        [this, key](int status, const std::string& errors) { on_slot_exit(key, status, errors); });
    Entry& entry = slots_[key];
    entry.slot = std::move(slot);
    entry.born = clock_.now();
    entry.episode = episode_;
    prepare(entry);
    // A start that failed inside prepare() has already forgotten its id.
    const auto found = slots_.find(key);
    return found != slots_.end() && found->second.id != 0;
}

void Pool::prepare(Entry& entry) {
    entry.id = next_id_++;
    entry.lent = false;
    ++preparing_;
    Slot* key = entry.slot.get();
    entry.slot->prepare(entry.id, prompt_, [this, key](bool ready, const std::string& reason) {
        on_ready(key, ready, reason);
    });
}

void Pool::on_ready(Slot* slot, bool ready, const std::string& reason) {
    assert(preparing_ > 0);
    --preparing_;
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return;
    if (!ready) {
        // The slot has been ended; its exit removes it.
        found->second.id = 0;
        failed(found->second, reason);
        return;
    }
    if (stopping_) {
        slot->kill();
        return;
    }
    succeeded();
    ready_.push_back(slot);
    grant();
    report_state();
}

void Pool::on_challenge_end(Slot* slot, std::uint64_t id, int wait_status, std::int64_t cpu_us) {
    const auto found = slots_.find(slot);
    if (found == slots_.end() || found->second.id != id) return;
    Entry& entry = found->second;
    entry.id = 0;
    if (!entry.lent) {
        // A ready challenge that ended (killed from outside) has nothing to
        // lend: its slot goes, and its exit brings a replacement.
        std::erase(ready_, slot);
        entry.slot->retire();
        report_state();
        return;
    }
    entry.lent = false;
    lent_.erase(id);
    ++entry.served;
    Tell ended = tell_of(TellKind::ended, 0, id);
    ended.wait_status = wait_status;
    ended.cpu_us = cpu_us;
    tell_(ended, {});
    // Prepared again, so that its namespaces serve the next message, unless
    // it is due for recycling; a surplus is trimmed later (trim).
    if (stopping_ || broken_ || due(entry)) {
        entry.slot->retire();
    } else {
        prepare(entry);
    }
    fill();
    report_state();
}

void Pool::on_slot_exit(Slot* slot, int wait_status, const std::string&) {
    const auto found = slots_.find(slot);
    assert(found != slots_.end());
    Entry entry = std::move(found->second);
    slots_.erase(found);
    std::erase(ready_, slot);
    if (entry.lent) {
        // Ended from outside, or at the listener's word: the slot's own
        // status stands for the challenge's.
        lent_.erase(entry.id);
        Tell ended = tell_of(TellKind::ended, 0, entry.id);
        ended.wait_status = wait_status;
        ended.cpu_us = -1;
        tell_(ended, {});
    }
    // A ready slot that ended (killed from outside, say) had passed its
    // check: it is replaced, and is no start failure.
    if (stopping_ && slots_.empty() && ended_) {
        std::exchange(ended_, nullptr)();
        return;
    }
    fill();
    report_state();
}

void Pool::failed(const Entry& entry, const std::string& reason) {
    if (stopping_) return;
    if (primed_) {
        log_("event=sandbox-start-failed detail=" + server::logfmt_value(reason));
    } else {
        // Before anything served, a failure is the listener's reason not
        // to start: it says so in one line, and the service stops. It still
        // counts: a spawner replaced while starts fail must pause as well.
        Tell failure = tell_of(TellKind::failed, 0, 0);
        reason.copy(failure.detail, sizeof failure.detail - 1);
        tell_(failure, {});
    }
    if (broken_) {
        // Only the episode's own trial counts; starts begun before it were
        // already counted in opening it.
        if (entry.episode == episode_ && trying_) {
            trying_ = false;
            if (clock_.now() - episode_began_ >= limits_.steady_trials) {
                pause_ = std::min(pause_ * 2, kLongestPause);
            }
            try_again();
        }
        return;
    }
    if (++failures_in_a_row_ >= kFailuresToBreak) {
        break_down();
        return;
    }
    // The next start comes from the event loop: a failure that repeats at
    // once must not recurse.
    asio::post(io_, [this] { fill(); });
}

void Pool::succeeded() {
    primed_ = true;
    failures_in_a_row_ = 0;
    trying_ = false;
    if (!broken_) return;
    broken_ = false;
    pause_ = std::chrono::seconds(1);
    retry_->cancel();
    log_("event=sandboxes-recovered");
    fill();
}

void Pool::grant() {
    while (!ready_.empty() && !asked_.empty()) {
        Slot* slot = ready_.front();
        ready_.pop_front();
        const std::uint64_t place = asked_.front();
        asked_.pop_front();
        Entry& entry = slots_.at(slot);
        entry.lent = true;
        lent_[entry.id] = slot;
        const std::array<int, 3> fds = slot->lend();
        tell_(tell_of(TellKind::granted, place, entry.id), fds);
        for (const int fd : fds) close(fd);
    }
}

void Pool::break_down() {
    broken_ = true;
    ++episode_;
    episode_began_ = clock_.now();
    for (const std::uint64_t place : asked_) tell_(tell_of(TellKind::refused, place, 0), {});
    asked_.clear();
    // The listener learns of the episode from the state: it stops queueing.
    report_state();
    try_again();
}

// One trial start after the pause; the log says when it will be.
void Pool::try_again() {
    // Before anything served, the listener's one line says it all.
    if (primed_) log_("event=sandboxes-broken retry_s=" + std::to_string(pause_.count()));
    retry_->arm(pause_, [this] {
        if (stopping_ || !broken_) return;
        if (slots_.size() >= limits_.most) {
            try_again();
            return;
        }
        trying_ = true;
        launch_one();
    });
}

// Ready slots beyond the warm ones and those asked for.
std::size_t Pool::surplus() const {
    const std::size_t wanted = limits_.warm + asked_.size();
    const std::size_t have = ready_.size() + preparing_;
    return have > wanted ? std::min(have - wanted, ready_.size()) : 0;
}

// Called at every change of what is ready or asked: the trim's alarm is
// armed when a surplus appears, and remembers the least it fell to.
void Pool::note_surplus() {
    if (stopping_) return;
    const std::size_t now = surplus();
    if (trimming_) {
        least_surplus_ = std::min(least_surplus_, now);
        return;
    }
    if (now == 0) return;
    trimming_ = true;
    least_surplus_ = now;
    trim_->arm(limits_.surplus_linger, [this] { trim(); });
}

// Retires the ready slots that none of the last `surplus_linger` needed.
void Pool::trim() {
    trimming_ = false;
    for (std::size_t unneeded = std::min(least_surplus_, surplus()); unneeded > 0; --unneeded) {
        // Its challenge waits for a message that will never come: the slot
        // is ended, not retired.
        Slot* slot = ready_.back();
        ready_.pop_back();
        slots_.at(slot).slot->kill();
    }
    report_state();
}

void Pool::report_state() {
    note_surplus();
    Tell state = tell_of(TellKind::state, 0, 0);
    state.warm = static_cast<std::uint32_t>(ready_.size());
    state.running = static_cast<std::uint32_t>(lent_.size());
    state.broken = broken_ ? 1 : 0;
    if (state.warm == last_state_.warm && state.running == last_state_.running &&
        state.broken == last_state_.broken)
        return;
    last_state_ = state;
    tell_(state, {});
}

}  // namespace spawner
