// Teams: a ticket that names a team before the prompt, a flag that names the
// team that won it, and GZCTF's team tokens in a ticket's place.
//
// The event's team key (at least 32 random bytes) signs both tickets and
// team flags with HMAC-SHA256, each over a label of its own, so that a
// ticket is never a flag's tag or the other way round. Both bind the
// challenge's name: challenges that share one key must have different
// names, or a ticket or flag of one is good for the other.
//
//   ticket:     ticket{TEAM:MAC}
//               MAC = the first 20 bytes (160 bits) of
//                     HMAC-SHA256(key, "fano-ticket-v1" NUL CHALLENGE NUL TEAM),
//               as 32 characters of lowercase base32 (a-z 2-7).
//   team flag:  P{X:TEAM:TAG} for a base flag P{X} (one that ends in "}" and
//               has a "{" before it), BASE:TEAM:TAG for any other base flag;
//               TAG = the first 10 bytes (80 bits) of
//                     HMAC-SHA256(key, "fano-team-flag-v1" NUL CHALLENGE NUL TEAM NUL BASE),
//               as 16 characters of lowercase base32.
//
// Team ids and challenge names never hold NUL, so the fields cannot run
// into each other; the base flag, which may hold anything but a line end,
// comes last. TEAM and TAG hold no ":", so a team flag reads from the right
// whatever its base holds. The base flag is in the tag, so a rotated base
// flag rotates every team's flag.
//
// Cryptography is nettle's (HMAC-SHA256, Ed25519, base64, the constant-time
// comparison). Nothing here needs initialising, and nothing but the file
// readers (read_key_file, load_key, load_gzctf_key) makes a system call
// other than allocating memory, so a process may read its keys, confine
// itself with seccomp, and then use the rest. Nothing here throws on
// outside input, and no message ever quotes a key.
#pragma once

#include <nettle/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teams {

// --- names -------------------------------------------------------------------

// Team ids (the scoreboard's) and challenge names: 1 to kMaxName characters
// of A-Z a-z 0-9 _ - .
inline constexpr std::size_t kMaxName = 64;
// The challenge's name when the operator names none.
inline constexpr std::string_view kDefaultChallenge = "fano";

// Why `name` is no team id or challenge name, completing "the team id ..."
// (it never quotes the name, which may be anything); empty when it is one.
std::string name_problem(std::string_view name);

// --- the team key ----------------------------------------------------------

inline constexpr std::size_t kMinKeyBytes = 32;
// A bound for reading, far above what HMAC-SHA256 can use (it hashes a
// key over 64 bytes down to 32).
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Reads the key file at `path` into `into`: a regular file of kMinKeyBytes
// to kMaxKeyBytes, all of whose bytes are the key (no line end is dropped).
// `problem` is one line naming the file and what is wrong, never its bytes;
// when it is empty, the key is the first `size` bytes of `into`. The caller
// clears `into` when done with it.
struct KeyRead {
    std::size_t size = 0;
    std::string problem;
};
KeyRead read_key_file(const std::string& path, std::span<std::uint8_t, kMaxKeyBytes> into);

// The team key, held only as HMAC-SHA256's state after the key (from which
// the key's bytes cannot be read back), cleared when the object goes.
class TeamKey {
public:
    // `bytes` holds kMinKeyBytes to kMaxKeyBytes; the caller may clear them
    // as soon as this returns.
    explicit TeamKey(std::span<const std::uint8_t> bytes);
    TeamKey(TeamKey&& other) noexcept;
    TeamKey& operator=(TeamKey&& other) noexcept;
    TeamKey(const TeamKey&) = delete;
    TeamKey& operator=(const TeamKey&) = delete;
    ~TeamKey();

    // The first out.size() bytes (at most 32) of HMAC-SHA256 over `message`.
    void mac(std::string_view message, std::span<std::uint8_t> out) const;

private:
    hmac_sha256_ctx state_;
};

// The key file at `path` read as read_key_file reads it, with the bytes read
// cleared before this returns: `key` is empty exactly when `problem` is not.
struct LoadedKey {
    std::optional<TeamKey> key;
    std::string problem;
};
LoadedKey load_key(const std::string& path);

// --- tickets ---------------------------------------------------------------

// Why a ticket line (or a flag) is refused. The words are what logs and
// scripts see.
enum class Refusal {
    kNone,       // accepted
    kMalformed,  // not of the form, or a field outside its alphabet or length
    kOverLong,   // a ticket line over kMaxTicketLine bytes
    kForged,     // of the form, but its MAC, tag or signature is not the key's
                 // (a wrong key, another challenge's, another team's)
};
std::string_view refusal_word(Refusal refusal);  // "malformed", "over-long", "forged"; "" for kNone

// The most bytes of a ticket line before its line feed: the longest ticket
// (105 bytes) or GZCTF token (153) with room for spaces pasted around it.
// A reader that has this many bytes and no line feed can refuse at once.
inline constexpr std::size_t kMaxTicketLine = 256;

// `team`'s ticket for `challenge`, both valid names.
std::string make_ticket(const TeamKey& key, std::string_view challenge, std::string_view team);

// What a ticket line admits. Accepted: `team` is the team. Refused: `team` is
// empty and `claimed` is the team id the sender wrote, as they wrote it (any
// bytes, at most kMaxTicketLine: escape it before logging it, and never log
// it as the team), or empty when the line names none.
struct Admission {
    Refusal refusal = Refusal::kMalformed;
    std::string team;
    std::string claimed;
};

// The ticket line `line` (what came before its line feed) checked against
// `key` and `challenge`: a CR at its end and spaces and tabs around the
// ticket are dropped; the MAC is compared in constant time.
Admission check_ticket(const TeamKey& key, std::string_view challenge, std::string_view line);

// --- GZCTF team tokens -------------------------------------------------------

// A GZCTF game's public key, as its admin page shows it: the standard base64
// of the 32-byte Ed25519 key. Not secret.
class GzctfKey {
public:
    // The key from its base64 text (spaces and line ends around it
    // dropped); nullopt when it is not one.
    static std::optional<GzctfKey> from_text(std::string_view text);
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// The public key file at `path` (a regular file of at most 1 KiB holding the
// base64 text): `key` is empty exactly when `problem`, one line naming the
// file, is not.
struct LoadedGzctfKey {
    std::optional<GzctfKey> key;
    std::string problem;
};
LoadedGzctfKey load_gzctf_key(const std::string& path);

// A GZCTF team token, TEAMID:SIGNATURE, SIGNATURE the standard base64 (88
// characters) of the Ed25519 signature of "GZCTF_TEAM_" TEAMID, checked on
// a ticket line as check_ticket checks a ticket. The token binds no
// challenge: the team is its team id.
Admission check_gzctf_token(const GzctfKey& key, std::string_view line);

// The ticket line as the service takes it: a ticket (`ticket{...}`) when
// there is a team key, else (or when the line is no ticket) a GZCTF token
// when there is a GZCTF key. Either key may be null, not both.
Admission admit(std::string_view line, const TeamKey* key, std::string_view challenge,
                const GzctfKey* gzctf);

// --- team flags --------------------------------------------------------------

// `team`'s flag for the base flag `base` (as `fano flag` reads it) of
// `challenge`; `team` and `challenge` are valid names.
std::string make_team_flag(const TeamKey& key, std::string_view challenge, std::string_view base,
                           std::string_view team);

// A submitted flag checked against the base flags `bases` (the current one,
// then a rotation's previous ones): valid (kNone, and `team` is the team it
// names) when it is some team's flag for any of them. kMalformed when it is
// no team flag of any of them; kForged when it has the form but not the tag
// (another team's, another key's, another base flag's). Tags are compared in
// constant time.
struct FlagVerdict {
    Refusal refusal = Refusal::kMalformed;
    std::string team;
};
FlagVerdict check_team_flag(const TeamKey& key, std::string_view challenge,
                            const std::vector<std::string>& bases, std::string_view submitted);

// The Python `re` pattern that re.fullmatch()es every team's flag for `base`
// (and, since it cannot know the key, any tag of the right form).
std::string team_flag_pattern(std::string_view base);

}  // namespace teams
