// Tickets: minted for a team, checked on the ticket line.
#include <array>
#include <cassert>

#include "teams/common.h"
#include "teams/teams.h"

namespace teams {

namespace {

// Mints a ticket by putting a MAC over challenge and team behind the team's name, and checks one
// by recomputing that MAC from the name the line claims. check_ticket settles length and form
// first, so a MAC is computed only for a well-formed line. admit chooses between this check and
// the GZCTF token's.
constexpr std::string_view kOpen = "ticket{";
constexpr std::size_t kMacBytes = 20;
// 20 / 5 * 8 = 32 characters; the size must stay a multiple of 5 for this to be exact.
constexpr std::size_t kMacText = kMacBytes / 5 * 8;

std::string ticket_mac(const TeamKey& key, std::string_view challenge, std::string_view team) {
    assert(name_problem(challenge).empty() && name_problem(team).empty());
    std::array<std::uint8_t, kMacBytes> mac;
    key.mac(detail::labelled("fano-ticket-v1", {challenge, team}), mac);
    return detail::base32(mac);
}

}  // namespace

std::string make_ticket(const TeamKey& key, std::string_view challenge, std::string_view team) {
    return std::string(kOpen) + std::string(team) + ":" + ticket_mac(key, challenge, team) + "}";
}

Admission check_ticket(const TeamKey& key, std::string_view challenge, std::string_view line) {
    if (line.size() > kMaxTicketLine) return detail::refused(Refusal::kOverLong);
    std::string_view text = detail::ticket_text(line);
    if (!text.starts_with(kOpen)) return detail::refused(Refusal::kMalformed);
    text.remove_prefix(kOpen.size());
    const std::size_t colon = text.find(':');
    // What the sender names as the team: up to the colon, or without one up
    // to the closing brace.
    const std::string_view claimed =
        text.substr(0, colon != std::string_view::npos ? colon : text.find('}'));
    if (colon == std::string_view::npos || !text.ends_with('}')) {
        return detail::refused(Refusal::kMalformed, claimed);
    }
    // A colon and a final brace put size at colon + 2 or more, so the length cannot wrap: "red:}"
    // gives 5 - 3 - 2 = 0, which the size test below refuses.
    const std::string_view mac = text.substr(colon + 1, text.size() - colon - 2);
    if (!name_problem(claimed).empty() || mac.size() != kMacText || !detail::is_base32(mac)) {
        return detail::refused(Refusal::kMalformed, claimed);
    }
    if (!detail::same_secret(mac, ticket_mac(key, challenge, claimed))) {
        return detail::refused(Refusal::kForged, claimed);
    }
    return {Refusal::kNone, std::string(claimed), ""};
}

Admission admit(std::string_view line, const TeamKey* key, std::string_view challenge,
                const GzctfKey* gzctf) {
    assert(key != nullptr || gzctf != nullptr);
    // Without a GZCTF key each line goes to check_ticket, whatever its prefix; falling through
    // therefore means gzctf is not null.
    if (key != nullptr && (gzctf == nullptr || detail::ticket_text(line).starts_with(kOpen))) {
        return check_ticket(*key, challenge, line);
    }
    return check_gzctf_token(*gzctf, line);
}

}  // namespace teams
