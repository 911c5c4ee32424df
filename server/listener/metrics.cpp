#include "server/listener/metrics.h"

#include <cstdio>

namespace server {
namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void gauge(std::string& out, const char* name, const char* help, std::uint64_t value,
           const char* type = "gauge") {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(value) + "\n";
}

}  // namespace

void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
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
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += name + "_sum " + number(sum_) + "\n";
    out += name + "_count " + std::to_string(count_) + "\n";
    return out;
}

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
    gauge(out, "fano_flag_mounted_refused",
          "1 while the mounted flag is refused and the previous flag is served.",
          gauges.flag_refused ? 1 : 0);
    out +=
        "# HELP fano_prompt_seconds From the connection to the prompt's last byte.\n"
        "# TYPE fano_prompt_seconds histogram\n" +
        prompt_.render("fano_prompt_seconds");
    out +=
        "# HELP fano_judgement_seconds From the message into the sandbox to its reply.\n"
        "# TYPE fano_judgement_seconds histogram\n" +
        judgement_.render("fano_judgement_seconds");
    return out;
}

}  // namespace server
