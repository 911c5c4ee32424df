// The log's lines for connections refused at once, kept to a bound: a peer
// that connects and closes in a loop would otherwise write a line per
// connection, as fast as it can connect. The first refusal of a peer for
// an outcome in each period gets its own line; the rest of that period are
// counted, and said in one line per peer and outcome when the period ends:
//
//   event=refusals-aggregated peer=KEY outcome=OUTCOME count=N period_ms=10000
//
// KEY is what the per-peer cap counts by (an IPv4 address, an IPv6
// prefix). The figures still count every refusal.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/listener/labels.h"

namespace server {

class LogWriter;

class RefusalLines {
public:
    static constexpr std::chrono::seconds kPeriod{10};

    RefusalLines(asio::io_context& io, LogWriter& log, std::chrono::milliseconds period = kPeriod)
        : log_(log), period_(period), timer_(io) {}

    // A refusal of `key` for `outcome`: true when it gets a line of its own.
    // The empty key (probes, balancers' own checks) always does.
    bool first(const std::string& key, Outcome outcome);
    // Says what was counted now (the service stops).
    void flush();

private:
    void end_period();

    LogWriter& log_;
    std::chrono::milliseconds period_;
    asio::steady_timer timer_;
    // The peers and outcomes refused this period, and how many of each went
    // without a line of their own.
    std::map<std::pair<std::string, Outcome>, std::size_t> seen_;
};

}  // namespace server
