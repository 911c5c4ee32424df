// The team key: read from its file, held as HMAC's state, cleared after use.
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include <string.h>

#include "teams/common.h"
#include "teams/teams.h"

namespace teams {

// Turns the bytes of a key file into a keyed HMAC context and derives truncated MACs from it.
// load_key reads into a stack buffer, builds the TeamKey from the filled part and wipes the buffer
// whether or not the read succeeded. From then on the secret lives in state_, which mac copies for
// each message and which moves and the destructor zero.
KeyRead read_key_file(const std::string& path, std::span<std::uint8_t, kMaxKeyBytes> into) {
    const detail::FileRead file = detail::read_small_file("team key", path, into);
    if (!file.problem.empty()) return {0, file.problem};
    if (file.size < kMinKeyBytes) {
        return {0, "the team key " + path + " is " + std::to_string(file.size) +
                       " bytes; a team key needs at least " + std::to_string(kMinKeyBytes) +
                       " random bytes (head -c 32 /dev/urandom > FILE makes one)"};
    }
    return {file.size, ""};
}

TeamKey::TeamKey(std::span<const std::uint8_t> bytes) {
    assert(bytes.size() >= kMinKeyBytes && bytes.size() <= kMaxKeyBytes);
    hmac_sha256_set_key(&state_, bytes.size(), bytes.data());
}

TeamKey::TeamKey(TeamKey&& other) noexcept : state_(other.state_) {
    // The context is plain data, so the move above is a copy and the source has to be wiped. What
    // stays behind is no key: a moved-from TeamKey must not compute MACs.
    explicit_bzero(&other.state_, sizeof other.state_);
}

TeamKey& TeamKey::operator=(TeamKey&& other) noexcept {
    // Without this test a self-move would wipe the only state.
    if (this != &other) {
        state_ = other.state_;
        explicit_bzero(&other.state_, sizeof other.state_);
    }
    return *this;
}

TeamKey::~TeamKey() { explicit_bzero(&state_, sizeof state_); }

void TeamKey::mac(std::string_view message, std::span<std::uint8_t> out) const {
    assert(out.size() <= SHA256_DIGEST_SIZE);
    // A copy per message keeps this const and safe from several threads; the
    // copy is cleared, since it is as good as the key.
    hmac_sha256_ctx state = state_;
    hmac_sha256_update(&state, message.size(),
                       reinterpret_cast<const std::uint8_t*>(message.data()));
    hmac_sha256_digest(&state, out.size(), out.data());
    explicit_bzero(&state, sizeof state);
}

LoadedKey load_key(const std::string& path) {
    std::array<std::uint8_t, kMaxKeyBytes> bytes;
    const KeyRead read = read_key_file(path, bytes);
    LoadedKey loaded;
    if (read.problem.empty()) {
        loaded.key.emplace(std::span<const std::uint8_t>(bytes.data(), read.size));
    } else {
        loaded.problem = read.problem;
    }
    // Clears all kMaxKeyBytes, not just read.size: a 20-byte file is refused with size 0, yet its
    // bytes were read into the buffer.
    explicit_bzero(bytes.data(), bytes.size());
    return loaded;
}

}  // namespace teams
