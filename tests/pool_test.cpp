// The spawner's pool policy, driven through fake slots on a real event loop:
// warm challenges, grants and the ask queue's cap, recycling, the listener's
// end, start failures and their fault episodes, and stopping. No root, no
// bubblewrap: a FakeSlot does what each case scripts, and ends itself from
// the event loop as a real slot's reaped bubblewrap would. Time is a clock
// the fixture moves by hand, from one alarm to the next: pauses of seconds
// pass at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "server/spawner/pool.h"

namespace {

using namespace std::chrono_literals;
using spawner::Pool;
using spawner::Slot;
using spawner::Tell;
using spawner::TellKind;
using Clock = spawner::Clock;

constexpr char kPrompt[] = "Your message: ";
// Wait statuses as waitpid() gives them.
constexpr int kKilled = SIGKILL;
constexpr int kExitedOne = 1 << 8;
constexpr char kBroken[] = "event=sandboxes-broken";
constexpr char kRecovered[] = "event=sandboxes-recovered";
constexpr char kStartFailed[] = "event=sandbox-start-failed";
// Far more starts than any case makes: a pool that keeps starting within
// one turn of the loop is stopped here rather than hanging the suite.
constexpr std::size_t kMostLaunches = 200;

// What one start of a challenge does.
struct Start {
    enum Kind {
        ready,    // writes its prompt after `after`
        fails,    // fails after `after`, at once (inside prepare) when 0
        hangs,    // answers only when its slot is ended
        no_slot,  // not even the slot's process could be made
    };
    Kind kind = ready;
    std::chrono::milliseconds after{0};
};

Start ready_after(std::chrono::milliseconds after) { return {Start::ready, after}; }
Start fails_after(std::chrono::milliseconds after) { return {Start::fails, after}; }
Start hangs() { return {Start::hangs, 0ms}; }
Start no_slot() { return {Start::no_slot, 0ms}; }

void close_all(std::vector<int>& fds) {
    for (const int fd : fds) close(fd);
    fds.clear();
}

// A clock that moves only when told: to the next alarm due, whose handler
// then runs, or to a time with none due before it.
class ManualClock final : public Clock {
public:
    class ManualAlarm final : public Alarm {
    public:
        explicit ManualAlarm(ManualClock& clock) : clock_(clock) { clock_.alarms_.push_back(this); }
        ~ManualAlarm() override { std::erase(clock_.alarms_, this); }
        void arm(duration after, std::function<void()> expired) override {
            at_ = clock_.now_ + after;
            expired_ = std::move(expired);
        }
        void cancel() override {
            at_.reset();
            expired_ = nullptr;
        }

    private:
        friend class ManualClock;
        ManualClock& clock_;
        std::optional<time_point> at_;
        std::function<void()> expired_;
    };

    time_point now() const override { return now_; }
    std::unique_ptr<Alarm> alarm() override { return std::make_unique<ManualAlarm>(*this); }

    // The earliest alarm armed, if any.
    std::optional<time_point> next() const {
        std::optional<time_point> earliest;
        for (const ManualAlarm* alarm : alarms_) {
            if (alarm->at_ && (!earliest || *alarm->at_ < *earliest)) earliest = alarm->at_;
        }
        return earliest;
    }

    // Moves to the earliest alarm and runs its handler.
    void fire_next() {
        ManualAlarm* due = nullptr;
        for (ManualAlarm* alarm : alarms_) {
            if (alarm->at_ && (due == nullptr || *alarm->at_ < *due->at_)) due = alarm;
        }
        if (due == nullptr) return;
        now_ = std::max(now_, *due->at_);
        due->at_.reset();
        std::exchange(due->expired_, nullptr)();
    }

    void move_to(time_point when) { now_ = std::max(now_, when); }

private:
    // Not the clock's epoch: ages computed back from it stay positive.
    time_point now_ = time_point{} + std::chrono::hours(1);
    std::vector<ManualAlarm*> alarms_;
};

// A slot as the pool sees one. Every answer it gives comes from the event
// loop, except a start that fails at once (a real slot does that when it
// cannot make pipes); its own end always comes from the loop, once.
class FakeSlot final : public Slot, public std::enable_shared_from_this<FakeSlot> {
public:
    enum class State { idle, preparing, ready, lent, exited };

    FakeSlot(asio::io_context& io, Clock& clock, pid_t pid, std::function<Start()> next)
        : io_(io), pid_(pid), next_(std::move(next)), timer_(clock.alarm()) {}
    ~FakeSlot() override { close_all(kept_); }

    void prepare(std::uint64_t id, const std::string& prompt, Ready ready) override {
        EXPECT_EQ(prompt, kPrompt);
        EXPECT_TRUE(state_ == State::idle && !exiting_) << "prepared while busy or ending";
        id_ = id;
        ++prepared_;
        state_ = State::preparing;
        ready_ = std::move(ready);
        const Start start = next_();
        if (start.kind == Start::hangs) return;
        if (start.kind == Start::fails && start.after == 0ms) {
            fail();
            return;
        }
        timer_->arm(start.after, [weak = weak_from_this(), start] {
            const auto self = weak.lock();
            if (!self || self->state_ != State::preparing) return;
            if (start.kind == Start::ready) {
                self->state_ = State::ready;
                std::exchange(self->ready_, nullptr)(true, "");
            } else {
                self->fail();
            }
        });
    }

    std::array<int, 3> lend() override {
        EXPECT_EQ(state_, State::ready) << "lent a challenge that is not ready";
        state_ = State::lent;
        std::array<int, 3> lent{};
        for (std::size_t i = 0; i < lent.size(); ++i) {
            int ends[2];
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
            // The challenge reads its standard input and writes the others.
            lent[i] = i == 0 ? ends[1] : ends[0];
            kept_.push_back(i == 0 ? ends[0] : ends[1]);
        }
        return lent;
    }

    void kill() override {
        ++kills_;
        exit_later(kKilled);
    }

    void retire() override {
        retired_ = true;
        if (state_ != State::lent) exit_later(0);
    }

    pid_t pid() const override { return pid_; }

    // The lent challenge ends with `status`.
    void finish(int status, std::int64_t cpu_us) {
        asio::post(io_, [self = shared_from_this(), status, cpu_us] {
            if (self->state_ != State::lent) return;
            self->state_ = State::idle;
            self->ended_(self->id_, status, cpu_us);
            if (self->retired_) self->exit_later(0);
        });
    }

    // The ready challenge ends without having been lent (killed from outside).
    void challenge_dies() {
        asio::post(io_, [self = shared_from_this()] {
            if (self->state_ != State::ready) return;
            self->state_ = State::idle;
            self->ended_(self->id_, kKilled, 1);
        });
    }

    // The whole slot ends by itself.
    void crash(int status) { exit_later(status); }

    // What the challenge's standard input held once the pool let go of it:
    // the bytes, or nothing if a descriptor still stood open elsewhere.
    std::optional<std::string> message() {
        if (kept_.empty()) return std::nullopt;
        const int flags = fcntl(kept_[0], F_GETFL);
        fcntl(kept_[0], F_SETFL, flags | O_NONBLOCK);
        std::string got;
        char buffer[256];
        for (;;) {
            const ssize_t n = read(kept_[0], buffer, sizeof buffer);
            if (n == 0) return got;
            if (n < 0) return std::nullopt;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::uint64_t id() const { return id_; }
    State state() const { return state_; }
    unsigned prepared() const { return prepared_; }
    unsigned kills() const { return kills_; }
    bool retired() const { return retired_; }

private:
    // A real slot kills itself when its challenge did not write the prompt.
    void fail() {
        state_ = State::idle;
        exit_later(kKilled);
        std::exchange(ready_, nullptr)(false, "the challenge wrote no prompt");
    }

    void exit_later(int status) {
        if (exiting_) return;
        exiting_ = true;
        timer_->cancel();
        asio::post(io_, [self = shared_from_this(), status] {
            // As a reaped slot does: a start under way fails first.
            if (self->ready_) std::exchange(self->ready_, nullptr)(false, "the slot ended");
            self->state_ = State::exited;
            close_all(self->kept_);
            if (self->exited_) std::exchange(self->exited_, nullptr)(status, "");
        });
    }

    asio::io_context& io_;
    pid_t pid_;
    std::function<Start()> next_;
    std::unique_ptr<Clock::Alarm> timer_;
    Ready ready_;
    State state_ = State::idle;
    std::uint64_t id_ = 0;
    std::vector<int> kept_;  // the challenge's ends of the lent pipes
    unsigned prepared_ = 0;
    unsigned kills_ = 0;
    bool retired_ = false;
    bool exiting_ = false;
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!pool_) return;
        bool ended = false;
        pool_->stop([&ended] { ended = true; });
        EXPECT_TRUE(run_until([&ended] { return ended; })) << "the pool never ended";
        for (const auto& slot : slots_)
            EXPECT_EQ(slot->state(), FakeSlot::State::exited) << "a slot outlived the pool";
        pool_.reset();
    }

    // Ends the pool of the table's previous row and forgets what it did.
    void restart() {
        TearDown();
        slots_.clear();
        launches_ = 0;
        tells_.clear();
        lines_.clear();
    }

    // Starts the pool; each start takes the next of `starts`, then `usual`.
    void start(Pool::Limits limits, std::deque<Start> starts, Start usual = ready_after(0ms)) {
        starts_ = std::move(starts);
        usual_ = usual;
        pool_.emplace(
            io_, clock_, [this](std::string& error) { return launch(error); }, kPrompt, limits,
            [this](const Tell& tell, std::span<const int> fds) { take(tell, fds); },
            [this](const std::string& line) { lines_.push_back(line); });
    }

    // Runs the loop until `done`, or `limit` passed on the clock, or nothing
    // is left to run: whatever is ready runs, then the clock moves to the
    // next alarm.
    bool run_until(const std::function<bool()>& done, Clock::duration limit = 3s) {
        const Clock::time_point deadline = clock_.now() + limit;
        for (;;) {
            io_.restart();
            io_.poll();
            if (done()) return true;
            const std::optional<Clock::time_point> next = clock_.next();
            if (!next || *next > deadline) break;
            clock_.fire_next();
        }
        clock_.move_to(deadline);
        return done();
    }

    // Lets `span` pass: what did not happen by then did not happen before it.
    void pass(Clock::duration span) {
        run_until([] { return false; }, span);
    }

    void settle() {
        run_until([] { return false; }, 50ms);
    }

    std::vector<Tell> told(TellKind kind, std::uint64_t place = 0) const {
        std::vector<Tell> found;
        for (const Tell& tell : tells_) {
            if (tell.kind == kind && (place == 0 || tell.place == place)) found.push_back(tell);
        }
        return found;
    }

    std::size_t logged(std::string_view part) const {
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [part](const std::string& line) { return line.find(part) != std::string::npos; }));
    }

    // Asks for `place` and expects it granted at once; the challenge's id.
    std::uint64_t granted_now(std::uint64_t place) {
        pool_->ask(place);
        const std::vector<Tell> grants = told(TellKind::granted, place);
        EXPECT_EQ(grants.size(), 1u) << "place " << place << " not granted at once";
        return grants.empty() ? 0 : grants.front().id;
    }

    FakeSlot* slot_of(std::uint64_t id) const {
        for (const auto& slot : slots_) {
            if (slot->id() == id) return slot.get();
        }
        return nullptr;
    }

    bool ready_count(std::size_t count) {
        return run_until([this, count] { return pool_->ready() == count; });
    }

    asio::io_context io_;
    ManualClock clock_;
    std::vector<std::shared_ptr<FakeSlot>> slots_;
    std::size_t launches_ = 0;
    std::vector<Tell> tells_;
    std::vector<std::string> lines_;
    std::optional<Pool> pool_;

private:
    Start next_start() {
        if (starts_.empty()) return usual_;
        const Start start = starts_.front();
        starts_.pop_front();
        return start;
    }

    std::shared_ptr<Slot> launch(std::string& error) {
        ++launches_;
        if (launches_ > kMostLaunches) {
            ADD_FAILURE() << "the pool keeps starting slots";
            return make_slot(hangs());
        }
        if (!starts_.empty() ? starts_.front().kind == Start::no_slot
                             : usual_.kind == Start::no_slot) {
            next_start();
            error = "fork: Resource temporarily unavailable";
            return nullptr;
        }
        return make_slot(std::nullopt);
    }

    std::shared_ptr<Slot> make_slot(std::optional<Start> only) {
        const pid_t pid = static_cast<pid_t>(100000 + slots_.size());
        auto slot = std::make_shared<FakeSlot>(
            io_, clock_, pid, [this, only] { return only ? *only : next_start(); });
        slots_.push_back(slot);
        return slot;
    }

    // A grant's descriptors are the challenge's own pipes, open while the
    // listener is told: it writes the message into the first.
    void take(const Tell& tell, std::span<const int> fds) {
        tells_.push_back(tell);
        if (tell.kind != TellKind::granted) {
            EXPECT_TRUE(fds.empty());
            return;
        }
        ASSERT_EQ(fds.size(), 3u);
        for (const int fd : fds) EXPECT_GE(fcntl(fd, F_GETFD), 0) << "a lent descriptor is closed";
        const std::string message = "message for " + std::to_string(tell.place);
        EXPECT_EQ(write(fds[0], message.data(), message.size()),
                  static_cast<ssize_t>(message.size()));
    }

    std::deque<Start> starts_;
    Start usual_;
};

// --- warm challenges, grants, the ask queue ---------------------------------

struct WarmCase {
    const char* name;
    std::size_t warm;
    std::size_t most;
    std::size_t ready;
};

const WarmCase kWarm[] = {
    {"warm_are_prepared", 3, 5, 3},
    {"warm_never_beyond_most", 4, 2, 2},
    {"none_warm_none_started", 0, 4, 0},
};

TEST_F(PoolTest, WarmChallengesArePreparedAtStart) {
    for (const WarmCase& row : kWarm) {
        SCOPED_TRACE(row.name);
        restart();
        start({.warm = row.warm, .most = row.most}, {});
        EXPECT_TRUE(ready_count(row.ready));
        settle();
        EXPECT_EQ(slots_.size(), row.ready);
        EXPECT_EQ(pool_->ready(), row.ready);
        for (const auto& slot : slots_) EXPECT_TRUE(pool_->owns(slot->pid()));
        EXPECT_FALSE(pool_->owns(getpid()));
        const std::vector<Tell> states = told(TellKind::state);
        if (row.ready > 0) {
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(states.back().warm, row.ready);
            EXPECT_EQ(states.back().broken, 0u);
        }
    }
}

TEST_F(PoolTest, AskIsGrantedAtOnceWithTheChallengesPipesWhichThePoolThenCloses) {
    start({.warm = 2, .most = 4}, {});
    ASSERT_TRUE(ready_count(2));
    const std::uint64_t id = granted_now(7);
    ASSERT_NE(id, 0u);
    const std::vector<Tell> grants = told(TellKind::granted, 7);
    ASSERT_EQ(grants.size(), 1u);
    FakeSlot* slot = slot_of(id);
    ASSERT_NE(slot, nullptr);
    // The message arrived, and nothing of the pool's holds the pipe open.
    EXPECT_EQ(slot->message(), std::optional<std::string>("message for 7"));
    EXPECT_EQ(pool_->lent(), 1u);
    // A lent slot comes back when its challenge ends: no new slot for it.
    settle();
    EXPECT_EQ(pool_->ready(), 1u);
    EXPECT_EQ(slots_.size(), 2u);
}

struct QueueCase {
    const char* name;
    std::size_t most;
};

const QueueCase kQueue[] = {
    {"one_may_wait", 1},
    {"four_may_wait", 4},
};

TEST_F(PoolTest, AsksBeyondMostAreRefusedAtOnce) {
    for (const QueueCase& row : kQueue) {
        SCOPED_TRACE(row.name);
        restart();
        start({.warm = 0, .most = row.most}, {}, hangs());
        for (std::uint64_t place = 1; place <= row.most + 2; ++place) pool_->ask(place);
        settle();
        EXPECT_TRUE(told(TellKind::granted).empty());
        for (std::uint64_t place = 1; place <= row.most; ++place)
            EXPECT_TRUE(told(TellKind::refused, place).empty()) << "place " << place;
        EXPECT_EQ(told(TellKind::refused, row.most + 1).size(), 1u);
        EXPECT_EQ(told(TellKind::refused, row.most + 2).size(), 1u);
        EXPECT_EQ(slots_.size(), row.most);
    }
}

// --- recycling ---------------------------------------------------------------

struct RecycleCase {
    const char* name;
    Pool::Limits limits;
    // Before each message, the loop runs this long; then the message is
    // judged in the slot numbered here (in order of start).
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::size_t> slot_of_message;
};

// One warm, so that the slot a message gets is the only one ready.
const RecycleCase kRecycle[] = {
    {"every_message_a_fresh_slot",
     {.warm = 1, .most = 3, .messages_per_slot = 1},
     {0ms, 0ms, 0ms},
     {0, 1, 2}},
    {"three_messages_then_recycled",
     {.warm = 1, .most = 3, .messages_per_slot = 3},
     {0ms, 0ms, 0ms, 0ms, 0ms},
     {0, 0, 0, 1, 1}},
    {"recycled_once_past_its_lifetime",
     {.warm = 1, .most = 3, .slot_lifetime = 1s},
     {0ms, 0ms, 1100ms, 0ms},
     {0, 0, 0, 1}},
};

TEST_F(PoolTest, SlotsAreRecycledAfterTheirMessagesOrTheirLifetime) {
    for (const RecycleCase& row : kRecycle) {
        SCOPED_TRACE(row.name);
        restart();
        start(row.limits, {});
        for (std::size_t i = 0; i < row.pauses.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            pass(row.pauses[i]);
            // A message that finds the warm slot still preparing is demand
            // beyond it, and would start another: wait for it.
            ASSERT_TRUE(ready_count(1));
            const std::uint64_t place = i + 1;
            pool_->ask(place);
            ASSERT_TRUE(run_until([&] { return !told(TellKind::granted, place).empty(); }));
            const std::uint64_t id = told(TellKind::granted, place).front().id;
            FakeSlot* slot = slot_of(id);
            ASSERT_NE(slot, nullptr);
            ASSERT_LT(row.slot_of_message[i], slots_.size());
            EXPECT_EQ(slot, slots_[row.slot_of_message[i]].get());
            slot->finish(kExitedOne, 1234);
            ASSERT_TRUE(run_until([&] {
                const std::vector<Tell> ends = told(TellKind::ended);
                return !ends.empty() && ends.back().id == id;
            }));
            settle();
            // Retired once the next message goes to another slot.
            if (i + 1 < row.pauses.size()) {
                EXPECT_EQ(slot->retired(), row.slot_of_message[i + 1] != row.slot_of_message[i]);
            }
        }
        // Exactly one end per message, each the challenge's own.
        const std::vector<Tell> ends = told(TellKind::ended);
        EXPECT_EQ(ends.size(), row.pauses.size());
        for (const Tell& end : ends) {
            EXPECT_EQ(end.wait_status, kExitedOne);
            EXPECT_EQ(end.cpu_us, 1234);
        }
        for (const auto& slot : slots_) EXPECT_EQ(slot->kills(), 0u);
    }
}

// One player's messages one after the other: the slots the warm ones live
// in judge them in turn, rather than a new slot starting for each.
TEST_F(PoolTest, MessagesOneAfterAnotherReuseTheWarmSlots) {
    start({.warm = 2, .most = 8}, {});
    ASSERT_TRUE(ready_count(2));
    for (std::uint64_t place = 1; place <= 10; ++place) {
        SCOPED_TRACE("message " + std::to_string(place));
        ASSERT_TRUE(run_until([this] { return pool_->ready() >= 2; }));
        const std::uint64_t id = granted_now(place);
        FakeSlot* slot = slot_of(id);
        ASSERT_NE(slot, nullptr);
        slot->finish(0, 10);
        ASSERT_TRUE(run_until([&] { return told(TellKind::ended).size() == place; }));
    }
    settle();
    EXPECT_LE(slots_.size(), 3u);
    for (const auto& slot : slots_) EXPECT_FALSE(slot->retired());
}

// A crowd of players below `most`, its messages in rounds with lulls
// between them: the slots it needs stay through the lulls (no bubblewrap
// started again for each round), and go once unused for the linger.
TEST_F(PoolTest, ACrowdKeepsItsSlotsThroughLullsAndTheirSurplusGoesAfterTheLinger) {
    constexpr std::size_t kCrowd = 8;
    start({.warm = 2, .most = 16, .surplus_linger = 10s}, {});
    ASSERT_TRUE(ready_count(2));
    std::uint64_t place = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::uint64_t> ids;
        for (std::size_t player = 0; player < kCrowd; ++player) pool_->ask(++place);
        ASSERT_TRUE(run_until([&] { return told(TellKind::granted).size() == place; }));
        for (std::uint64_t granted = place - kCrowd + 1; granted <= place; ++granted) {
            slot_of(told(TellKind::granted, granted).front().id)->finish(0, 10);
        }
        ASSERT_TRUE(run_until([&] { return pool_->ready() == kCrowd; }));
        pass(1s);
    }
    // Lent slots count as coming back: the warm ones are among the crowd's.
    EXPECT_EQ(launches_, kCrowd) << "slots were started again for the rounds";
    for (const auto& slot : slots_) EXPECT_EQ(slot->kills(), 0u);

    // The crowd gone: after the linger, only the warm ones are left, and
    // nothing new is started.
    pass(9s);
    EXPECT_EQ(pool_->ready(), kCrowd);
    pass(2s);
    settle();
    EXPECT_EQ(pool_->ready(), 2u);
    EXPECT_EQ(launches_, kCrowd);
    std::size_t ended = 0;
    for (const auto& slot : slots_) ended += slot->kills();
    EXPECT_EQ(ended, kCrowd - 2);
}

// --- the listener's end ------------------------------------------------------

TEST_F(PoolTest, EndKillsTheLentSlotAndItsExitReportsTheEnd) {
    start({.warm = 1, .most = 3}, {});
    ASSERT_TRUE(ready_count(1));
    const std::uint64_t id = granted_now(1);
    FakeSlot* slot = slot_of(id);
    ASSERT_NE(slot, nullptr);
    pool_->end(id + 1000);  // no such sandbox: nothing happens
    settle();
    EXPECT_EQ(slot->kills(), 0u);
    pool_->end(id);
    ASSERT_TRUE(run_until([this] { return !told(TellKind::ended).empty(); }));
    settle();
    const std::vector<Tell> ends = told(TellKind::ended);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].id, id);
    EXPECT_EQ(ends[0].wait_status, kKilled);
    EXPECT_EQ(ends[0].cpu_us, -1);
    EXPECT_EQ(slot->state(), FakeSlot::State::exited);
    EXPECT_EQ(pool_->lent(), 0u);
    EXPECT_TRUE(lines_.empty());
}

// --- start failures and fault episodes ---------------------------------------

struct FailureCase {
    const char* name;
    Start failure;
    unsigned in_a_row;
    bool breaks;
};

const FailureCase kFailures[] = {
    {"two_slowly_retried", fails_after(10ms), 2, false},
    {"two_at_once_retried", fails_after(0ms), 2, false},
    {"two_without_a_process_retried", no_slot(), 2, false},
    {"three_slowly_break", fails_after(10ms), 3, true},
    {"three_at_once_break", fails_after(0ms), 3, true},
    {"three_without_a_process_break", no_slot(), 3, true},
};

// Each case first has a start succeed: the failures come once the pool has
// served, as when a corpus becomes unreadable during the event.
TEST_F(PoolTest, StartFailuresAreRetriedUntilThreeInARowOpenAnEpisode) {
    for (const FailureCase& row : kFailures) {
        SCOPED_TRACE(row.name);
        restart();
        std::deque<Start> starts{ready_after(0ms)};
        starts.insert(starts.end(), row.in_a_row, row.failure);
        start({.warm = 1, .most = 4}, starts, row.breaks ? hangs() : ready_after(0ms));
        ASSERT_TRUE(ready_count(1));
        granted_now(1);
        pool_->ask(2);  // waits
        if (row.breaks) {
            ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
            settle();
            EXPECT_EQ(told(TellKind::refused, 2).size(), 1u);
            EXPECT_EQ(logged(kBroken), 1u);
            EXPECT_EQ(logged("event=sandboxes-broken retry_s=1"), 1u);
            EXPECT_EQ(told(TellKind::state).back().broken, 1u);
            pool_->ask(3);
            EXPECT_EQ(told(TellKind::refused, 3).size(), 1u);
            // Nothing more starts before the pause ends.
            const std::size_t launched = launches_;
            pass(500ms);
            EXPECT_EQ(launches_, launched);
        } else {
            ASSERT_TRUE(run_until([this] { return !told(TellKind::granted, 2).empty(); }));
            EXPECT_FALSE(pool_->broken());
            EXPECT_EQ(logged(kBroken), 0u);
            EXPECT_TRUE(told(TellKind::refused).empty());
        }
        EXPECT_EQ(logged(kStartFailed), row.in_a_row);
    }
}

TEST_F(PoolTest, AnEpisodeOpenedByFailedLaunchesStartsNothingUntilItsPause) {
    start({.warm = 2, .most = 4}, {ready_after(0ms), ready_after(0ms)}, no_slot());
    ASSERT_TRUE(ready_count(2));
    granted_now(1);
    granted_now(2);
    pool_->ask(3);  // more than ready and lent slots give: a new slot
    ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
    const std::size_t launched = launches_;
    pass(500ms);
    EXPECT_EQ(launches_, launched);
    EXPECT_EQ(logged(kBroken), 1u);
}

TEST_F(PoolTest, ReadyChallengesAreStillGrantedDuringAnEpisode) {
    start({.warm = 2, .most = 4},
          {ready_after(0ms), ready_after(0ms), fails_after(10ms), fails_after(10ms),
           fails_after(10ms)},
          hangs());
    ASSERT_TRUE(ready_count(2));
    // One ready challenge ends from outside: its replacement's starts fail.
    slots_.front()->challenge_dies();
    ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
    EXPECT_EQ(pool_->ready(), 1u);
    granted_now(2);
    pool_->ask(3);
    EXPECT_EQ(told(TellKind::refused, 3).size(), 1u);
}

TEST_F(PoolTest, StartsBegunBeforeAnEpisodeDoNotLengthenIt) {
    // Two granted and two more asked: two new slots under way at once; one
    // fails soon and its retries fail soon, the other fails only once the
    // episode is open.
    start({.warm = 2, .most = 4},
          {ready_after(0ms), ready_after(0ms), fails_after(10ms), fails_after(300ms),
           fails_after(10ms), fails_after(10ms)},
          hangs());
    ASSERT_TRUE(ready_count(2));
    granted_now(1);
    granted_now(2);
    pool_->ask(3);
    pool_->ask(4);
    ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
    EXPECT_EQ(logged(kStartFailed), 3u);
    pass(600ms);
    EXPECT_EQ(logged(kStartFailed), 4u);
    EXPECT_EQ(logged(kBroken), 1u);
    EXPECT_EQ(logged("retry_s=2"), 0u);
}

TEST_F(PoolTest, TrialsComeEverySecondThenDoubleAndTheFirstSuccessEndsTheEpisode) {
    struct Case {
        const char* name;
        std::chrono::milliseconds steady_trials;
        std::vector<std::string> episode;
    };
    const Case cases[] = {
        {"early in an episode a failed trial is tried again after a second",
         60s,
         {"event=sandboxes-broken retry_s=1", "event=sandboxes-broken retry_s=1", kRecovered}},
        {"later a failed trial doubles the pause",
         0ms,
         {"event=sandboxes-broken retry_s=1", "event=sandboxes-broken retry_s=2", kRecovered}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        start({.warm = 1, .most = 3, .steady_trials = c.steady_trials},
              {ready_after(0ms), fails_after(0ms), fails_after(0ms), fails_after(0ms),
               fails_after(10ms)});
        ASSERT_TRUE(ready_count(1));
        granted_now(1);
        pool_->ask(2);  // a new slot: the lent one is still out
        ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
        ASSERT_TRUE(run_until([this] { return logged(kRecovered) == 1; }, 5s));
        std::vector<std::string> episode;
        for (const std::string& line : lines_) {
            if (line.find(kStartFailed) == std::string::npos) episode.push_back(line);
        }
        EXPECT_EQ(episode, c.episode);
        EXPECT_FALSE(pool_->broken());
        EXPECT_TRUE(ready_count(1));
        EXPECT_EQ(told(TellKind::state).back().broken, 0u);
        granted_now(3);
    }
}

struct FirstFailureCase {
    const char* name;
    Start failure;
    const char* detail;
};

const FirstFailureCase kFirstFailures[] = {
    {"prompt_not_written", fails_after(10ms), "the challenge wrote no prompt"},
    {"prompt_not_written_at_once", fails_after(0ms), "the challenge wrote no prompt"},
    {"no_process", no_slot(), "fork: Resource temporarily unavailable"},
};

// Before any challenge wrote its prompt, a failure is the listener's to
// report (the service does not start), not a line of the log; it still
// counts towards an episode, as for a spawner replaced while starts fail.
TEST_F(PoolTest, AFailureBeforeAnySuccessIsToldToTheListenerAndStillPauses) {
    for (const FirstFailureCase& row : kFirstFailures) {
        SCOPED_TRACE(row.name);
        restart();
        start({.warm = 2, .most = 4}, {}, row.failure);
        ASSERT_TRUE(run_until([this] { return pool_->broken(); }));
        const std::vector<Tell> failures = told(TellKind::failed);
        ASSERT_FALSE(failures.empty());
        for (const Tell& failure : failures) {
            EXPECT_EQ(std::string(failure.detail, strnlen(failure.detail, sizeof failure.detail)),
                      row.detail);
        }
        EXPECT_EQ(logged(kStartFailed), 0u);
        const std::size_t launched = launches_;
        pass(300ms);
        EXPECT_EQ(launches_, launched);
    }
}

// --- slots and challenges that end by themselves -----------------------------

TEST_F(PoolTest, AReadySlotThatExitsIsReplacedAndIsNoStartFailure) {
    start({.warm = 1, .most = 3}, {});
    for (int crash = 0; crash < 4; ++crash) {
        ASSERT_TRUE(ready_count(1));
        settle();
        slots_.back()->crash(kKilled);
        ASSERT_TRUE(run_until([this, crash] {
            return slots_.size() == static_cast<std::size_t>(crash) + 2 && pool_->ready() == 1;
        }));
    }
    EXPECT_FALSE(pool_->broken());
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(told(TellKind::ended).empty());
    granted_now(1);
}

TEST_F(PoolTest, AReadyChallengeThatEndsIsNeverGranted) {
    start({.warm = 1, .most = 3}, {});
    ASSERT_TRUE(ready_count(1));
    FakeSlot* dead = slots_.front().get();
    dead->challenge_dies();
    settle();
    EXPECT_TRUE(ready_count(1));
    const std::uint64_t id = granted_now(1);
    EXPECT_NE(slot_of(id), dead);
    EXPECT_TRUE(told(TellKind::ended).empty());
    EXPECT_FALSE(pool_->broken());
}

// --- stopping ------------------------------------------------------------------

TEST_F(PoolTest, StopRefusesWaitersKillsEverySlotAndEndsOnceNoneIsAlive) {
    start({.warm = 2, .most = 4}, {ready_after(0ms), ready_after(0ms)}, hangs());
    ASSERT_TRUE(ready_count(2));
    const std::uint64_t first = granted_now(1);
    const std::uint64_t second = granted_now(2);
    pool_->ask(3);  // waits: the new slot's start hangs
    settle();
    ASSERT_EQ(slots_.size(), 3u);
    unsigned ended = 0;
    pool_->stop([&ended] { ++ended; });
    EXPECT_EQ(told(TellKind::refused, 3).size(), 1u);
    EXPECT_EQ(ended, 0u) << "ended while slots were alive";
    ASSERT_TRUE(run_until([&ended] { return ended > 0; }));
    settle();
    EXPECT_EQ(ended, 1u);
    for (const auto& slot : slots_) {
        EXPECT_EQ(slot->state(), FakeSlot::State::exited);
        EXPECT_GE(slot->kills(), 1u);
    }
    std::vector<std::uint64_t> ends;
    for (const Tell& tell : told(TellKind::ended)) {
        ends.push_back(tell.id);
        EXPECT_EQ(tell.cpu_us, -1);
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::uint64_t>{std::min(first, second), std::max(first, second)}));
    pool_->ask(4);
    EXPECT_EQ(told(TellKind::refused, 4).size(), 1u);
    settle();
    EXPECT_EQ(slots_.size(), 3u) << "a stopped pool starts nothing";
    EXPECT_TRUE(lines_.empty());
}

TEST_F(PoolTest, StopWithNoSlotEndsAtOnce) {
    start({.warm = 0, .most = 2}, {});
    bool ended = false;
    pool_->stop([&ended] { ended = true; });
    EXPECT_TRUE(ended);
}

}  // namespace
