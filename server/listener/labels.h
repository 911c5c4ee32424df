// The words a session is labelled with, in its log line (listener=,
// outcome=) and in fano_sessions_total{listener,outcome}: where it came in
// and how it ended. Each is an enum, its words written once in a table
// here, so that code compares values the compiler knows, never strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The listening socket a connection came in by.
enum class Entry : std::uint8_t { players, probe };

// How a session ended.
enum class Outcome : std::uint8_t {
    solved,
    answered,
    closed_early,
    idle,
    busy,
    refused_per_peer,
    refused_pow_failures,
    proxy_refused,
    pow_failed,
    pow_timeout,
    ticket_refused,
    refused_per_team,
    refused_ticket_failures,
    wall,
    cpu_limit,
    memory_limit,
    killed,
    forbidden_syscall,
    sandbox_error,
    stopped,
    // A judged challenge's other ends, which carry their number (Ending):
    exited,     // exit status N
    signalled,  // signal N; stays last
};

// A value's place in its table.
template <typename Enum>
constexpr std::size_t position(Enum value) {
    return static_cast<std::size_t>(value);
}

template <typename Enum>
struct Named {
    Enum value;
    std::string_view text;  // for exited and signalled, the part before N
};

// Why a ticket line was refused, in its log line (reason=) and in
// fano_tickets_refused_total{reason}: teams::Refusal's words, and a line
// that did not come in time. Never the team: a label per team would make a
// series per team.
enum class TicketRefusal : std::uint8_t { malformed, over_long, forged, late };

// Every value, in the enum's order.
inline constexpr Named<Entry> kEntries[] = {
    {Entry::players, "players"},
    {Entry::probe, "probe"},
};

inline constexpr Named<Outcome> kOutcomes[] = {
    {Outcome::solved, "solved"},
    {Outcome::answered, "answered"},
    {Outcome::closed_early, "closed-early"},
    {Outcome::idle, "idle"},
    {Outcome::busy, "busy"},
    {Outcome::refused_per_peer, "refused-per-peer"},
    {Outcome::refused_pow_failures, "refused-pow-failures"},
    {Outcome::proxy_refused, "proxy-refused"},
    {Outcome::pow_failed, "pow-failed"},
    {Outcome::pow_timeout, "pow-timeout"},
    {Outcome::ticket_refused, "ticket-refused"},
    {Outcome::refused_per_team, "refused-per-team"},
    {Outcome::refused_ticket_failures, "refused-ticket-failures"},
    {Outcome::wall, "wall"},
    {Outcome::cpu_limit, "cpu-limit"},
    {Outcome::memory_limit, "memory-limit"},
    {Outcome::killed, "killed"},
    {Outcome::forbidden_syscall, "forbidden-syscall"},
    {Outcome::sandbox_error, "sandbox-error"},
    {Outcome::stopped, "stopped"},
    {Outcome::exited, "exit-"},
    {Outcome::signalled, "signal-"},
};

// The first three are teams::refusal_word's (tests/server_parts_test.cpp
// holds them to it).
inline constexpr Named<TicketRefusal> kTicketRefusals[] = {
    {TicketRefusal::malformed, "malformed"},
    {TicketRefusal::over_long, "over-long"},
    {TicketRefusal::forged, "forged"},
    {TicketRefusal::late, "late"},
};

// True when `table` holds every value from 0 to `last`, each at its own
// index: a value added to an enum and not to its table stops the build.
template <typename Enum, std::size_t N>
constexpr bool lists_all(const Named<Enum> (&table)[N], Enum last) {
    if (N != position(last) + 1) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (position(table[i].value) != i) return false;
    }
    return true;
}
static_assert(lists_all(kEntries, Entry::probe));
static_assert(lists_all(kTicketRefusals, TicketRefusal::late));
static_assert(lists_all(kOutcomes, Outcome::signalled));

// An outcome as it is logged and counted: exited and signalled carry their
// number, every other outcome 0.
struct Ending {
    constexpr Ending(Outcome outcome_, int number_ = 0) : outcome(outcome_), number(number_) {}
    Outcome outcome;
    int number;
    friend constexpr auto operator<=>(const Ending&, const Ending&) = default;
};

constexpr std::string_view text(Entry entry) { return kEntries[position(entry)].text; }
constexpr std::string_view text(TicketRefusal refusal) {
    return kTicketRefusals[position(refusal)].text;
}
// "solved", ..., "exit-3", "signal-11".
std::string text(Ending ending);

}  // namespace server
