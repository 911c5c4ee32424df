// The spawner's pool: slots kept with a challenge ready, lent one per
// message, recycled after a bounded number of messages or time.
//
// It keeps `warm` challenges ready (a slot holds at most one), plus one for
// every sandbox the listener asked for and has not been granted, and never
// more than `most` slots alive. A slot whose challenge ended is prepared
// again unless it is due for recycling, so more than `warm` may be ready
// (never more than `most`). Ready slots beyond what is wanted are retired
// only once none of them was needed for `surplus_linger`: the end of a
// burst, not the lull between a crowd's messages. Retiring at every lull
// made a crowd of players below `most` start and end a bubblewrap for
// about every tenth message, each start and end costing the spawner
// milliseconds of kernel work, and served a tenth of the messages that
// fewer slots did.
//
// Starts that fail one after the other (a corpus that became unreadable)
// open a fault episode: the pool refuses what is asked and starts nothing
// but one trial after a pause: every second for the episode's first
// minute (a short fault costs about a second past its end), then doubling
// with each failed trial up to 30 s (a long one costs little).
// Failures of starts begun before the episode do not lengthen it, ready
// challenges keep being granted, and the first start that succeeds ends it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <asio/io_context.hpp>

#include "server/spawner/clock.h"
#include "server/spawner/protocol.h"
#include "server/spawner/slot.h"

namespace spawner {

class Pool {
public:
    struct Limits {
        std::size_t warm = 16;
        std::size_t most = 32;
        // A slot is recycled after this many messages, or once this old;
        // 1 message: fresh namespaces for every message.
        std::size_t messages_per_slot = 1000;
        std::chrono::seconds slot_lifetime{600};
        // How long into a fault episode trials keep coming every second.
        std::chrono::milliseconds steady_trials{60000};
        // How long ready slots beyond what is wanted stay before they go.
        std::chrono::milliseconds surplus_linger{10000};
    };
    using Launch = std::function<std::shared_ptr<Slot>(std::string& error)>;
    // A record for the listener, with the descriptors a grant carries.
    using Reply = std::function<void(const spawner::Tell& record, std::span<const int> fds)>;
    using EventLog = std::function<void(const std::string& fields)>;

    // Every age and pause is read on `clock`, which outlives the pool.
    Pool(asio::io_context& io, Clock& clock, Launch launch, std::string prompt, Limits limits,
         Reply tell, EventLog log);

    // The listener asks for a sandbox for `place`: granted now or when one
    // is ready, or refused at once (broken, stopping, or more asked for than
    // could ever run at once).
    void ask(std::uint64_t place);
    // The listener asks that lent sandbox `id` end now.
    void end(std::uint64_t id);
    // Ends every slot and starts no more; `ended` once none is alive.
    void stop(std::function<void()> ended);

    // Whether `pid` is a slot's bubblewrap, which its slot reaps.
    bool owns(pid_t pid) const;
    bool broken() const { return broken_; }
    std::size_t ready() const { return ready_.size(); }
    std::size_t lent() const { return lent_.size(); }

private:
    struct Entry {
        std::shared_ptr<Slot> slot;
        Clock::time_point born;
        std::size_t served = 0;
        std::uint64_t id = 0;       // the challenge it runs now; 0: none
        std::uint64_t episode = 0;  // the fault episode it started in
        bool lent = false;
    };
    using Slots = std::map<Slot*, Entry>;

    void fill();
    bool launch_one();
    void prepare(Entry& entry);
    void on_ready(Slot* slot, bool ready, const std::string& reason);
    void on_challenge_end(Slot* slot, std::uint64_t id, int wait_status, std::int64_t cpu_us);
    void on_slot_exit(Slot* slot, int wait_status, const std::string& errors);
    void failed(const Entry& entry, const std::string& reason);
    void succeeded();
    void grant();
    void break_down();
    void try_again();
    void report_state();
    bool due(const Entry& entry) const;
    std::size_t surplus() const;
    void note_surplus();
    void trim();

    asio::io_context& io_;
    Clock& clock_;
    Launch launch_;
    std::string prompt_;
    Limits limits_;
    Reply tell_;
    EventLog log_;
    Slots slots_;
    std::deque<Slot*> ready_;
    std::map<std::uint64_t, Slot*> lent_;
    std::deque<std::uint64_t> asked_;
    std::size_t preparing_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t episode_ = 0;
    Clock::time_point episode_began_;
    unsigned failures_in_a_row_ = 0;
    bool broken_ = false;
    bool trying_ = false;  // a trial start is under way in an episode
    bool primed_ = false;  // a challenge has written its prompt
    bool stopping_ = false;
    std::chrono::seconds pause_{1};
    std::unique_ptr<Clock::Alarm> retry_;
    // Armed while ready slots are beyond what is wanted; `least_surplus_`
    // is the fewest there were since it was armed.
    std::unique_ptr<Clock::Alarm> trim_;
    bool trimming_ = false;
    std::size_t least_surplus_ = 0;
    std::function<void()> ended_;
    spawner::Tell last_state_{};
};

}  // namespace spawner
