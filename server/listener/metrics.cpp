/*
 * Turns counts kept in memory and a snapshot of gauges handed in by the caller into one text in
 * Prometheus' exposition format. The counts and histograms in Metrics only grow as events are
 * reported, and rendering resets nothing, so several scrapers can read them without disturbing one
 * another. Metrics::render appends one family after another to a single string, through small
 * helpers that write the header lines and the samples. RecentPeak is not called from there: the
 * rendering takes a peak already worked out, from ListeningFigures.
 */
#include "server/listener/metrics.h"

#include <algorithm>
#include <cstdio>

namespace server {
namespace {

// Fifteen significant digits give back a decimal bound as it was written: 0.1 prints as 0.1, not
// with the binary remainder that 17 digits would show, and 0.0005 is not padded to 0.000500 as
// std::to_string would have it. The longest result, sign and exponent included, fits in the 32
// bytes.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Writes a whole family with one unlabelled sample; counters go through here too, by passing their
// type. The help text is copied unescaped, so it must hold no line break or backslash.
void gauge(std::string& out, const char* name, const char* help, std::uint64_t value,
           const char* type = "gauge") {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(value) + "\n";
}

// One family of gauges, a sample per listening socket.
void per_socket(std::string& out, const char* name, const char* help,
                const std::vector<ListeningFigures>& listening,
                std::uint32_t (*value)(const ListeningFigures&)) {
    // The header is written once, before the loop, and stays without samples when no socket is
    // listed. The label values below are not escaped: a quote, backslash or line break in them
    // would spoil the line.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (const ListeningFigures& socket : listening) {
        out += std::string(name) + "{listener=\"" + socket.listener + "\",address=\"" +
               socket.address + "\"} " + std::to_string(value(socket)) + "\n";
    }
}

// Goes over the sockets once per family, not once per socket, because the format wants all samples
// of a family together under its header. The lambdas capture nothing, which lets them convert to
// the plain function pointer per_socket takes.
void accept_queues(std::string& out, const std::vector<ListeningFigures>& listening) {
    per_socket(out, "fano_accept_queue_depth",
               "Connections done with their handshake that wait for accept, now.", listening,
               [](const ListeningFigures& socket) { return socket.now.depth; });
    per_socket(out, "fano_accept_queue_limit",
               "The most the accept queue holds: the listen backlog, capped by "
               "net.core.somaxconn.",
               listening, [](const ListeningFigures& socket) { return socket.now.limit; });
    per_socket(out, "fano_accept_queue_peak",
               "The deepest the accept queue was, at an accept (the connection taken counted) or "
               "a scrape, in the last 15 s at least and 30 s at most.",
               listening, [](const ListeningFigures& socket) { return socket.peak; });
}

void listen_counters(std::string& out, const ListenCounters& counters) {
    gauge(out, "fano_listen_overflows_total",
          "SYNs and handshakes' last ACKs dropped because an accept queue was full (TcpExt "
          "ListenOverflows): the network namespace's count, every listening socket in it, not "
          "this service's alone.",
          counters.overflows, "counter");
    gauge(out, "fano_listen_drops_total",
          "Connections dropped at a listening socket, overflows among them (TcpExt "
          "ListenDrops): the network namespace's count, not this service's alone.",
          counters.drops, "counter");
}

}  // namespace

// Dividing one duration by another gives a whole number, rounded down: 44 s on the clock is window
// 2, 45 s is window 3.
std::int64_t RecentPeak::window_of(Clock::time_point now) {
    return now.time_since_epoch() / kWindow;
}

void RecentPeak::note(std::uint32_t value, Clock::time_point now) {
    const std::int64_t window = window_of(now);
    if (window != window_) {
        // The old current_ must be moved before it is cleared. It counts as the previous window
        // only if the new one follows directly; after a longer gap it is too old and 0 takes its
        // place. With 7 noted in window 3 and 2 in window 4, previous_ is 7 and current_ is 2.
        previous_ = window == window_ + 1 ? current_ : 0;
        current_ = 0;
        window_ = window;
    }
    current_ = std::max(current_, value);
}

std::uint32_t RecentPeak::value(Clock::time_point now) const {
    const std::int64_t window = window_of(now);
    if (window == window_) return std::max(current_, previous_);
    // Nothing has been noted since the window turned, so current_ now belongs to the previous
    // window and previous_ is out of date. Being const, this works out the shift without storing
    // it; two or more windows on, the answer is 0.
    return window == window_ + 1 ? current_ : 0;
}

void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        // Buckets are cumulative from the start, as the format requires, so there is no break at
        // the first match: 0.03 s raises the six buckets from 0.05 to 2.5. A value equal to a
        // bound belongs to it.
        if (seconds <= kBounds[i]) ++counts_[i];
    }
    ++count_;
    sum_ += seconds;
}

std::string Histogram::render(const std::string& name) const {
    std::string out;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        out += name + "_bucket{le=\"" + number(kBounds[i]) + "\"} " + std::to_string(counts_[i]) +
               "\n";
    }
    // The last bucket takes count_, which also includes values above 2.5 s that raised no entry of
    // counts_. The caller writes the HELP and TYPE lines.
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += name + "_sum " + number(sum_) + "\n";
    out += name + "_count " + std::to_string(count_) + "\n";
    return out;
}

// A pair not seen before is inserted at zero and then raised, so its series first appears in the
// figures with its first ended session.
void Metrics::count(Entry entry, Ending ending) { ++sessions_[{entry, ending}]; }

std::string Metrics::render(const Gauges& gauges) const {
    std::string out =
        "# HELP fano_sessions_total Connections that ended, by listener and outcome.\n"
        "# TYPE fano_sessions_total counter\n";
    for (const auto& [key, value] : sessions_) {
        out += "fano_sessions_total{listener=\"" + std::string(text(key.first)) + "\",outcome=\"" +
               text(key.second) + "\"} " + std::to_string(value) + "\n";
    }
    gauge(out, "fano_connections_open", "Connections open now.", gauges.connections);
    gauge(out, "fano_messages_waiting", "Messages waiting for a sandbox.", gauges.waiting_messages);
    gauge(out, "fano_sandboxes_warm", "Sandboxes ready for a message.", gauges.warm_sandboxes);
    gauge(out, "fano_sandboxes_running", "Sandboxes judging a message.", gauges.running_sandboxes);
    gauge(out, "fano_sandboxes_broken",
          "1 while no sandbox can judge: the spawner reports its pool broken, or is gone.",
          gauges.sandboxes_broken ? 1 : 0);
    gauge(out, "fano_log_lines_dropped_total", "Log lines dropped because the log fell behind.",
          gauges.log_lines_dropped, "counter");
    gauge(out, "fano_flag_refused_total",
          "Rotated flags refused (empty, blank, several lines, a CR, unreadable); the previous "
          "flag stayed served.",
          flags_refused_, "counter");
    out +=
        "# HELP fano_tickets_refused_total Ticket lines refused, by reason: malformed, over-long, "
        "forged, late (no team label: a series per team would not scale).\n"
        "# TYPE fano_tickets_refused_total counter\n";
    // Goes through the table of reasons, not through what has happened, so a reason without
    // refusals still shows as 0, unlike the sessions above. The array has as many slots as the
    // table, and position must stay within them.
    for (const Named<TicketRefusal>& refusal : kTicketRefusals) {
        out += "fano_tickets_refused_total{reason=\"" + std::string(refusal.text) + "\"} " +
               std::to_string(tickets_refused_[position(refusal.value)]) + "\n";
    }
    gauge(out, "fano_team_flags_total", "Solves sent their team's own flag.", team_flags_,
          "counter");
    gauge(out, "fano_replies_withheld_total",
          "Replies other than a solve that held a base flag, withheld from the player.",
          replies_withheld_, "counter");
    gauge(out, "fano_flag_mounted_refused",
          "1 while the mounted flag is refused and the previous flag is served.",
          gauges.flag_refused ? 1 : 0);
    out +=
        "# HELP fano_prompt_seconds From the connection to the prompt's last byte.\n"
        "# TYPE fano_prompt_seconds histogram\n" +
        prompt_.render("fano_prompt_seconds");
    out +=
        "# HELP fano_prompt_from_handshake_seconds From the TCP handshake's completion (as the "
        "kernel saw it, time in the accept queue included) to the last byte of the service's "
        "first words: the ticket's request with tickets, else the proof of work's request with a "
        "proof of work, else the prompt.\n"
        "# TYPE fano_prompt_from_handshake_seconds histogram\n" +
        prompt_from_handshake_.render("fano_prompt_from_handshake_seconds");
    accept_queues(out, gauges.listening);
    // Without a reading the two families are left out: a 0 in their place would look like a
    // counter that had been reset.
    if (gauges.listen_counters) listen_counters(out, *gauges.listen_counters);
    gauge(out, "fano_metrics_connections_refused_total",
          "Connections to the figures' endpoint closed at once: it had its most open.",
          gauges.metrics_refused, "counter");
    out +=
        "# HELP fano_judgement_seconds From the message into the sandbox to its reply.\n"
        "# TYPE fano_judgement_seconds histogram\n" +
        judgement_.render("fano_judgement_seconds");
    return out;
}

}  // namespace server
