// The listener's side of teams: whether the players' entry asks for a
// ticket, what a ticket line admits, and what a judged reply becomes on
// its way to a team. The decisions themselves are teams/'s.
//
// With the team key, a solved reply goes out with the team's own flag in
// place of the base flag, and any other reply that holds a base flag the
// listener knows (the one served now or the one before it: a run judged
// across a rotation may write either) is withheld, so that no reply hands
// out a flag every team could submit.
// With a GZCTF key alone, the ticket is asked and the team known, but the
// base flag is served (GZCTF compares flags exactly).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "server/listener/labels.h"
#include "teams/teams.h"

namespace server {

class Tickets {
public:
    // Off when both keys are null. The keys are the start record's, which
    // outlives this.
    Tickets(const teams::TeamKey* team_key, const teams::GzctfKey* gzctf, std::string challenge)
        : team_key_(team_key), gzctf_(gzctf), challenge_(std::move(challenge)) {}

    // Whether the players' entry asks for a ticket line.
    bool asked() const { return team_key_ != nullptr || gzctf_ != nullptr; }
    // Whether solves get team flags (and replies are held for the verdict).
    bool team_flags() const { return team_key_ != nullptr; }
    // Whether GZCTF's team tokens pass as tickets.
    bool gzctf() const { return gzctf_ != nullptr; }

    // What the ticket line `line` (the bytes before its line feed) admits.
    teams::Admission admit(std::string_view line) const;

    // The flag file's bytes now served; the base flag before stays known.
    void serve_flag(std::string_view file_bytes);

    // What `team` is sent for a judged reply, with team flags on.
    struct Reply {
        std::string bytes;
        bool withheld = false;  // it held a base flag and none of it goes out
    };
    Reply reply_for(Ending ending, const std::string& reply, std::string_view team) const;

private:
    const teams::TeamKey* team_key_;
    const teams::GzctfKey* gzctf_;
    std::string challenge_;
    std::string current_;   // the base flag served now
    std::string previous_;  // and the one before it; empty before a rotation
};

}  // namespace server
