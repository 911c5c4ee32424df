// The decoding loop that the tree and faster ways of stepping share; inside
// the codec, not part of its contract.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fano.h"

namespace fano_internal {

// Zero bytes after the groups in a buffer, so that readers may load whole
// words ahead of where they are.
inline constexpr std::size_t kSlack = 16;

// A faster way of decoding many codes, tried before each step of the tree.
class Steps {
public:
    virtual ~Steps() = default;
    // Decodes whole codes from bit `pos` of `groups` (whose bits end at
    // `total`, with kSlack zero bytes after them) onto `plain`; returns the
    // bit where it stopped, for the tree to go on from.
    virtual std::size_t run(const unsigned char* groups, std::size_t pos, std::size_t total,
                            std::string& plain) const = 0;
};

// Decodes `message` with `table`, by `steps` where they go and by the tree
// elsewhere; `steps` may be null.
std::string decode_groups(const Fano& table, std::string_view message, const Steps* steps);

}  // namespace fano_internal
