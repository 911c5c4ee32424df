// What the service itself says to a player, besides the challenge's own
// words: refusals, the ticket and the proof of work.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace server {

// A time limit as a player reads it: "30", "2.5".
inline std::string seconds_text(std::chrono::milliseconds time) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(time).count());
    return seconds;
}

// A connection past a cap, or a message that cannot be judged now.
inline constexpr std::string_view kBusyLine = "busy: too many connections, try again in a minute\n";

// What the probes' listener says instead while no sandbox can judge, so that
// a liveness check tells a broken service from a full one. Players still
// get the busy line.
inline constexpr std::string_view kBrokenLine = "broken: no sandbox can judge a message now\n";

// The proof of work, asked before the prompt, names the command players have.
inline std::string proof_of_work_request(unsigned difficulty, const std::string& challenge) {
    return "proof of work (difficulty " + std::to_string(difficulty) +
           "): run \"python3 pow.py solve " + challenge +
           "\" (pow.py comes with this challenge) and send the line it prints\n";
}
inline constexpr std::string_view kProofOfWorkRefused =
    "proof of work: no valid solution, goodbye\n";

// With tickets, the players' entry's first words: the team's ticket line is
// read before anything else.
inline constexpr std::string_view kTicketRequest = "Ticket please:\n";

// A refused ticket line: what is wrong with it, and what to send instead
// (`nc host port < message` alone sends the message as the ticket).
// `team_key`/`gzctf`: which forms are taken.
inline std::string ticket_refused(std::string_view what, bool team_key, bool gzctf) {
    const std::string form = team_key && gzctf ? "ticket{TEAM:MAC} or a GZCTF team token"
                             : team_key        ? "ticket{TEAM:MAC}"
                                               : "a GZCTF team token, TEAMID:SIGNATURE";
    return "ticket: " + std::string(what) + "; the first line must be your team's ticket (" + form +
           ") and a line end, then the rest\n";
}
inline constexpr std::string_view kTicketMalformed = "that is no ticket";
inline constexpr std::string_view kTicketOverLong = "the line is too long for a ticket";
inline constexpr std::string_view kTicketForged = "that ticket is not valid for this challenge";
// Late: nothing came, or part of a line that a slow hand or script never
// ended.
inline std::string ticket_too_late(std::chrono::milliseconds allowed) {
    return "no whole line came within " + seconds_text(allowed) + " s";
}

// No answer within --pow-timeout: a player whose solver is slow learns why,
// and how long they have.
inline std::string proof_of_work_too_slow(std::chrono::milliseconds allowed) {
    return "proof of work: too slow: " + seconds_text(allowed) + " s allowed\n";
}

}  // namespace server
