// Decoding long messages fast: the operator tool's way, which the challenge
// does not carry.
#pragma once

#include <string>
#include <string_view>

#include "fano.h"

// The same plaintext as table.Decode(Bytes) for every message. From 1024
// bytes on it decodes through a lookup table that settles several codes per
// step, about ten times as fast on text with short codes.
std::string DecodeByTable(const Fano& table, std::string_view Bytes);
