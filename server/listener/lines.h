// What the service itself says to a player, besides the challenge's own
// words: refusals and the proof of work.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace server {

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

// No answer within --pow-timeout: a player whose solver is slow learns why,
// and how long they have.
inline std::string proof_of_work_too_slow(std::chrono::milliseconds allowed) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(allowed).count());
    return "proof of work: too slow: " + std::string(seconds) + " s allowed\n";
}

}  // namespace server
