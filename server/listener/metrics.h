// The service's figures in Prometheus' text format: sessions by outcome,
// the state of the connections and the sandboxes, and how long players
// wait for the prompt and for a judgement.
//
// Everything is updated and read on the event loop's thread, so nothing
// here locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/listener/labels.h"
#include "server/listener/tcp_figures.h"

namespace server {

// A histogram with fixed buckets in seconds.
class Histogram {
public:
    void observe(double seconds);
    // The series of `name`: its buckets, sum and count.
    std::string render(const std::string& name) const;

private:
    static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,   0.1,   0.25,   0.5,   1,    2.5};
    std::array<std::uint64_t, kBounds.size()> counts_{};
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// The largest value noted in this and the previous window of kWindow (the
// steady clock's, aligned): every value of the last 15 s, none older than
// 30 s. A scrape every kWindow or more often sees every peak, however brief,
// whoever else scrapes; one burst does not hold it up for long.
class RecentPeak {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{15};
    void note(std::uint32_t value, Clock::time_point now);
    std::uint32_t value(Clock::time_point now) const;

private:
    static std::int64_t window_of(Clock::time_point now);
    std::int64_t window_ = 0;
    std::uint32_t current_ = 0;
    std::uint32_t previous_ = 0;
};

// A listening socket's accept queue as the figures show it.
struct ListeningFigures {
    std::string listener;  // the entry's name
    std::string address;   // ADDRESS:PORT it listens on
    AcceptQueue now;
    std::uint32_t peak = 0;
};

// What the gauges show, taken when the figures are asked for.
struct Gauges {
    std::size_t connections = 0;
    std::size_t waiting_messages = 0;
    std::size_t warm_sandboxes = 0;
    std::size_t running_sandboxes = 0;
    std::uint64_t log_lines_dropped = 0;
    // The mounted flag is refused now, and the previous one still served.
    bool flag_refused = false;
    // The spawner reports its pool broken, or is gone: nothing can be judged.
    bool sandboxes_broken = false;
    std::vector<ListeningFigures> listening;
    // None when /proc/net/netstat could not be read.
    std::optional<ListenCounters> listen_counters;
    // Connections to the figures' endpoint closed at once: it had its most.
    std::uint64_t metrics_refused = 0;
};

class Metrics {
public:
    // One more session that came in by `entry` and ended so.
    void count(Entry entry, Ending ending);
    void observe_prompt(double seconds) { prompt_.observe(seconds); }
    // From the handshake to the service's first words: the prompt, or the proof
    // of work's request.
    void observe_prompt_from_handshake(double seconds) { prompt_from_handshake_.observe(seconds); }
    void observe_judgement(double seconds) { judgement_.observe(seconds); }
    // One more rotated flag refused (each refused content counts once).
    void count_flag_refused() { ++flags_refused_; }
    // Tickets: one refused for `refusal`; a solve sent its team's flag; a
    // reply withheld for holding a base flag.
    void count_ticket_refused(TicketRefusal refusal) { ++tickets_refused_[position(refusal)]; }
    void count_team_flag() { ++team_flags_; }
    void count_reply_withheld() { ++replies_withheld_; }
    std::string render(const Gauges& gauges) const;

private:
    std::map<std::pair<Entry, Ending>, std::uint64_t> sessions_;
    std::uint64_t flags_refused_ = 0;
    std::array<std::uint64_t, std::size(kTicketRefusals)> tickets_refused_{};
    std::uint64_t team_flags_ = 0;
    std::uint64_t replies_withheld_ = 0;
    Histogram prompt_;
    Histogram prompt_from_handshake_;
    Histogram judgement_;
};

}  // namespace server
