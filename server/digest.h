// A short, one-way name for bytes the log must not hold (a sandbox's reply
// may be the flag): enough to tell two replies apart, nothing to read back.
#pragma once

#include <string>
#include <string_view>

namespace server {

// SHA-256 of `bytes`, in lower-case hex (64 digits).
std::string sha256_hex(std::string_view bytes);

// "N bytes, sha256 XXXXXXXXXXXX": the length and the digest's first 12 hex
// digits, never a byte of `bytes` itself.
std::string describe_bytes(std::string_view bytes);

}  // namespace server
