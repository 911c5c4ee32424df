#include "server/listener/tickets.h"

#include <cassert>
#include <utility>

#include "deployment_files/files.h"

namespace server {
namespace {

// The base flag of a flag file's bytes, as players submit it.
std::string base_flag(std::string_view file_bytes) {
    return deployment::read_flag(file_bytes).text;
}

bool holds(const std::string& reply, const std::string& flag) {
    return !flag.empty() && reply.find(flag) != std::string::npos;
}

}  // namespace

teams::Admission Tickets::admit(std::string_view line) const {
    assert(asked());
    return teams::admit(line, team_key_, challenge_, gzctf_);
}

void Tickets::serve_flag(std::string_view file_bytes) {
    std::string flag = base_flag(file_bytes);
    if (flag == current_) return;
    previous_ = std::exchange(current_, std::move(flag));
}

// A solved reply is exactly the flag file's bytes and the challenge's line
// end (see classify): its base flag is read from it as from the file, so
// that a sandbox judged against the flag before a rotation gets its own.
// What followed the base flag's text (the file's own line end, if any, and
// the challenge's) follows the team's flag.
Tickets::Reply Tickets::reply_for(Ending ending, const std::string& reply,
                                  std::string_view team) const {
    assert(team_flags() && !team.empty());
    if (ending == Outcome::solved && !reply.empty()) {
        const std::string base = base_flag(std::string_view(reply).substr(0, reply.size() - 1));
        if (!base.empty() && reply.starts_with(base)) {
            return {teams::make_team_flag(*team_key_, challenge_, base, team) +
                        reply.substr(base.size()),
                    false};
        }
    }
    if (holds(reply, current_) || holds(reply, previous_)) return {"", true};
    return {reply, false};
}

}  // namespace server
