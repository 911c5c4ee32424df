/*
 * Sorts refusals into those logged singly and those only counted, with `seen_` as the shared
 * state: its first entry starts the timer, and the period's end writes the counts and empties it.
 */
#include "server/listener/refusal_lines.h"

#include "server/log.h"

namespace server {

bool RefusalLines::first(const std::string& key, Outcome outcome) {
    if (key.empty()) return true;
    if (seen_.empty()) {
        timer_.expires_after(period_);
        timer_.async_wait([this](const asio::error_code& cancelled) {
            if (!cancelled) end_period();
        });
    }
    // Starts at 0 because the first refusal gets its own line: five in one period leave 4 here.
    const auto [at, fresh] = seen_.try_emplace({key, outcome}, 0);
    if (fresh) return true;
    ++at->second;
    return false;
}

void RefusalLines::flush() {
    // A wait still pending then completes with an error, which its handler ignores.
    timer_.cancel();
    end_period();
}

// A new period begins: every peer gets a line of its own again.
void RefusalLines::end_period() {
    for (const auto& [which, count] : seen_) {
        if (count == 0) continue;
        log_.write("time=" + utc_now() +
                   " event=refusals-aggregated peer=" + logfmt_value(which.first) +
                   " outcome=" + text(which.second) + " count=" + std::to_string(count) +
                   " period_ms=" + std::to_string(period_.count()));
    }
    // Only an empty map makes `first` start the timer again.
    seen_.clear();
}

}  // namespace server
