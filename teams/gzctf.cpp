// GZCTF's team tokens: the team id signed with the game's Ed25519 key.
#include <nettle/base64.h>
#include <nettle/eddsa.h>

#include <array>
#include <vector>

#include "teams/common.h"
#include "teams/teams.h"

namespace teams {

namespace {

constexpr std::string_view kSigned = "GZCTF_TEAM_";

// The bytes of `text` when it is exactly the standard base64, with its
// padding, of `size` bytes. Nettle's decoder skips white space, but refuses
// spare bits that are not zero and a short padding, so at the exact length
// there is one text for the bytes and no room for white space in it.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t size) {
    if (text.size() != BASE64_ENCODE_RAW_LENGTH(size)) return std::nullopt;
    std::vector<std::uint8_t> bytes(BASE64_DECODE_LENGTH(text.size()));
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::size_t decoded = bytes.size();
    if (base64_decode_update(&decoder, &decoded, bytes.data(), text.size(), text.data()) != 1 ||
        base64_decode_final(&decoder) != 1 || decoded != size) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::optional<GzctfKey> GzctfKey::from_text(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    const auto bytes = from_base64(text, ED25519_KEY_SIZE);
    if (!bytes) return std::nullopt;
    GzctfKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes_.begin());
    return key;
}

LoadedGzctfKey load_gzctf_key(const std::string& path) {
    std::array<std::uint8_t, 1024> text;
    const detail::FileRead file = detail::read_small_file("GZCTF public key", path, text);
    if (!file.problem.empty()) return {std::nullopt, file.problem};
    const std::optional<GzctfKey> key =
        GzctfKey::from_text({reinterpret_cast<const char*>(text.data()), file.size});
    if (!key) {
        return {std::nullopt, "the GZCTF public key " + path +
                                  " is not the base64 of a 32-byte Ed25519 key, as the game's "
                                  "admin page shows it"};
    }
    return {key, ""};
}

Admission check_gzctf_token(const GzctfKey& key, std::string_view line) {
    if (line.size() > kMaxTicketLine) return detail::refused(Refusal::kOverLong);
    const std::string_view text = detail::ticket_text(line);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return detail::refused(Refusal::kMalformed);
    const std::string_view team = text.substr(0, colon);
    if (!name_problem(team).empty()) return detail::refused(Refusal::kMalformed, team);
    const auto signature = from_base64(text.substr(colon + 1), ED25519_SIGNATURE_SIZE);
    if (!signature) return detail::refused(Refusal::kMalformed, team);
    const std::string message = std::string(kSigned) + std::string(team);
    if (ed25519_sha512_verify(key.bytes().data(), message.size(),
                              reinterpret_cast<const std::uint8_t*>(message.data()),
                              signature->data()) != 1) {
        return detail::refused(Refusal::kForged, team);
    }
    return {Refusal::kNone, std::string(team), ""};
}

}  // namespace teams
