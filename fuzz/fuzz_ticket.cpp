// The ticket line and the submitted flag on any bytes: never a crash, and
// answers that hang together. An admitted team is a valid name whose ticket
// or token is the line less what the line's rule drops; a refusal says why
// and claims at most a line's worth; a valid team flag is the one made for
// its team from one of the base flags.
#include <nettle/base64.h>
#include <nettle/eddsa.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "teams/teams.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The keys the seeds were made with: the team key's bytes are 0, 1, ... 31;
// the GZCTF game's private key is 32 bytes of 5.
const teams::TeamKey& team_key() {
    static const teams::TeamKey key = [] {
        std::array<std::uint8_t, 32> bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return teams::TeamKey(bytes);
    }();
    return key;
}

const teams::GzctfKey& gzctf_key() {
    static const teams::GzctfKey key = [] {
        std::array<std::uint8_t, ED25519_KEY_SIZE> secret;
        secret.fill(5);
        std::array<std::uint8_t, ED25519_KEY_SIZE> public_key;
        ed25519_sha512_public_key(public_key.data(), secret.data());
        std::string text(BASE64_ENCODE_RAW_LENGTH(public_key.size()), '\0');
        base64_encode_raw(text.data(), public_key.size(), public_key.data());
        return teams::GzctfKey::from_text(text).value();
    }();
    return key;
}

const std::vector<std::string> kBases = {"flag{counting-is-a-kind-of-keeping}", "plain:flag"};

void check_admission(std::string_view line) {
    const teams::Admission admission = teams::admit(line, &team_key(), "fano", &gzctf_key());
    if (line.size() > teams::kMaxTicketLine) {
        require(admission.refusal == teams::Refusal::kOverLong);
    }
    if (admission.refusal == teams::Refusal::kNone) {
        require(teams::name_problem(admission.team).empty() && admission.claimed.empty());
        // The line less what its rule drops (a CR at its end, then spaces
        // and tabs around) is the team's ticket or a token of its team.
        std::string_view core = line;
        if (core.ends_with('\r')) core.remove_suffix(1);
        core.remove_prefix(std::min(core.find_first_not_of(" \t"), core.size()));
        core.remove_suffix(core.size() - (core.find_last_not_of(" \t") + 1));
        if (core.starts_with("ticket{")) {
            require(core == teams::make_ticket(team_key(), "fano", admission.team));
        } else {
            require(core.starts_with(admission.team + ":"));
            require(core.size() == admission.team.size() + 1 + 88);
        }
    } else {
        require(!teams::refusal_word(admission.refusal).empty());
        require(admission.team.empty() && admission.claimed.size() <= teams::kMaxTicketLine);
    }
}

void check_flag(std::string_view submitted) {
    const teams::FlagVerdict verdict =
        teams::check_team_flag(team_key(), "fano", kBases, submitted);
    if (verdict.refusal != teams::Refusal::kNone) {
        require(verdict.team.empty() && verdict.refusal != teams::Refusal::kOverLong);
        return;
    }
    require(teams::name_problem(verdict.team).empty());
    bool made = false;
    for (const std::string& base : kBases) {
        made = made || teams::make_team_flag(team_key(), "fano", base, verdict.team) == submitted;
    }
    require(made);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_admission(bytes);
    check_flag(bytes);
    return 0;
}
