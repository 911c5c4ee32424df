// SHA-256 from nettle, which the service links for its tickets already: a
// non-cryptographic hash would let a short flag be guessed back from its
// digest.
#include "server/digest.h"

#include <nettle/sha2.h>

#include <array>

namespace server {

std::string sha256_hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    return hex;
}

std::string describe_bytes(std::string_view bytes) {
    return std::to_string(bytes.size()) + " bytes, sha256 " + sha256_hex(bytes).substr(0, 12);
}

}  // namespace server
