// Team flags: made for a team, checked against the base flags, matched by a
// pattern.
#include <array>
#include <cassert>
#include <cstdio>

#include "teams/common.h"
#include "teams/teams.h"

namespace teams {

namespace {

constexpr std::size_t kTagBytes = 10;
constexpr std::size_t kTagText = kTagBytes / 5 * 8;

// A team flag is `head` TEAM ":" TAG `tail`: P{X} keeps its braces round
// the team and tag, any other base flag is followed by them.
struct Frame {
    std::string head;  // ends in ":"
    std::string_view tail;
};

Frame frame_of(std::string_view base) {
    const bool braced = base.ends_with('}') && base.find('{') < base.size() - 1;
    return {std::string(braced ? base.substr(0, base.size() - 1) : base) + ":",
            braced ? std::string_view("}") : std::string_view()};
}

std::string tag_of(const TeamKey& key, std::string_view challenge, std::string_view base,
                   std::string_view team) {
    assert(name_problem(challenge).empty() && name_problem(team).empty());
    std::array<std::uint8_t, kTagBytes> tag;
    key.mac(detail::labelled("fano-team-flag-v1", {challenge, team, base}), tag);
    return detail::base32(tag);
}

// `submitted` against one base flag.
FlagVerdict check_one(const TeamKey& key, std::string_view challenge, std::string_view base,
                      std::string_view submitted) {
    const Frame frame = frame_of(base);
    if (!submitted.starts_with(frame.head) || !submitted.ends_with(frame.tail) ||
        submitted.size() < frame.head.size() + frame.tail.size()) {
        return {};
    }
    const std::string_view inner = submitted.substr(
        frame.head.size(), submitted.size() - frame.head.size() - frame.tail.size());
    const std::size_t colon = inner.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view team = inner.substr(0, colon);
    const std::string_view tag = inner.substr(colon + 1);
    if (!name_problem(team).empty() || tag.size() != kTagText || !detail::is_base32(tag)) {
        return {};
    }
    if (!detail::same_secret(tag, tag_of(key, challenge, base, team))) {
        return {Refusal::kForged, ""};
    }
    return {Refusal::kNone, std::string(team)};
}

// Python's re takes a backslash before any ASCII character that is not a
// letter or digit as that character; control characters are written as
// \xNN, and bytes of UTF-8 beyond ASCII as they are.
std::string python_literal(std::string_view text) {
    std::string pattern;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || byte >= 0x80;
        if (word) {
            pattern.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            pattern += escaped;
        } else {
            pattern.push_back('\\');
            pattern.push_back(c);
        }
    }
    return pattern;
}

}  // namespace

std::string make_team_flag(const TeamKey& key, std::string_view challenge, std::string_view base,
                           std::string_view team) {
    const Frame frame = frame_of(base);
    return frame.head + std::string(team) + ":" + tag_of(key, challenge, base, team) +
           std::string(frame.tail);
}

FlagVerdict check_team_flag(const TeamKey& key, std::string_view challenge,
                            const std::vector<std::string>& bases, std::string_view submitted) {
    FlagVerdict verdict;
    for (const std::string& base : bases) {
        const FlagVerdict one = check_one(key, challenge, base, submitted);
        if (one.refusal == Refusal::kNone) return one;
        if (one.refusal == Refusal::kForged) verdict = one;
    }
    return verdict;
}

std::string team_flag_pattern(std::string_view base) {
    const Frame frame = frame_of(base);
    return python_literal(frame.head) + "[A-Za-z0-9_.-]{1," + std::to_string(kMaxName) +
           "}:[a-z2-7]{" + std::to_string(kTagText) + "}" + python_literal(frame.tail);
}

}  // namespace teams
