// The prefix-code codec of the challenge.
//
// A corpus is counted symbol by symbol (a symbol is a byte value, 0 to 255),
// and every symbol gets a code of "0" and "1" characters by top-down
// Shannon-Fano splitting in byte order. A message is UTF-8 whose code points
// carry 8 bits each; decoding cuts those bits into codes, encoding does the
// reverse. Codes are bit-exact: a player's message only opens the gate when
// every rule below is followed to the letter, so none of them may drift.
//
// Nothing here fails or reports errors: every byte string is a valid corpus,
// message or plaintext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One step of the UTF-8 walk that counting and decoding share.
struct CodePoint {
    std::uint32_t value;  // U+FFFD at an ill-formed position
    std::size_t length;   // bytes consumed: 1 to 4, exactly 1 when ill-formed
};

// Reads the code point at the start of `bytes`, which must not be empty.
// A byte below 0x80 is one code point and a well-formed sequence of two to
// four bytes is one code point. Anything else (a stray continuation byte, a
// lead byte 0xC0, 0xC1 or 0xF5 and above, a missing or wrong continuation
// byte, a sequence cut off by the end, an overlong form, a surrogate, a value
// above U+10FFFF) gives U+FFFD and consumes exactly one byte.
CodePoint utf8_next(std::string_view bytes);

// Appends the UTF-8 form of `symbol` read as a code point: one byte below
// 0x80, two bytes from 0x80 up.
void append_utf8(std::string& out, std::uint8_t symbol);

// The record of one symbol.
struct Character {
    std::string name;       // the symbol as a UTF-8 code point; informational
    std::string code;       // the symbol's code as a bit text
    std::int64_t freq = 1;  // 1 plus the symbol's occurrences in the corpus
};

// The code table. Build it from a corpus; afterwards it is only read.
struct Fano {
    // One record per symbol, indexed by the symbol.
    std::array<Character, 256> codebook;

    // A table with no codes yet: Decode gives nothing and Encode nothing
    // until Fano_init has run.
    Fano() = default;
    // The table of `file_content`: the same as Fano_init on a fresh table.
    explicit Fano(std::string_view file_content);

    // Builds the table from a corpus of any bytes, possibly empty, replacing
    // whatever the table held. Afterwards the 256 codes are non-empty,
    // prefix-free, complete and in byte order; symbol 0's code is all "0"
    // and symbol 255's all "1".
    void Fano_init(std::string_view file_content);

    // Decodes a message (any bytes) into plaintext: the symbols whose codes
    // the message's bits spell, left to right, each written as UTF-8 (symbols
    // from 0x80 take two bytes). Bits after the last complete code are
    // dropped. Never fails.
    std::string Decode(std::string_view Bytes) const;

    // Encodes a plaintext (any bytes), byte by byte, into a message of
    // well-formed UTF-8: the codes one after another, then `padding` to a
    // whole group. So for every plaintext of bytes below 0x80,
    // Decode(Encode(plain)) == plain.
    std::string Encode(std::string_view plain) const;

    // --- Public only so that tests can check each step alone. ---

    // Adds 1 to a symbol's freq for each code point of the corpus (walked
    // with utf8_next) whose value modulo 256 is that symbol.
    void timesOfChars(std::string_view file_content);
    // Appends one bit to the code of every symbol a..b (0 <= a <= b <= 255)
    // and recurses into the two groups: the split falls after the symbol m
    // that minimises |2*S(m) - T|, the later one on a tie.
    void fano_generate(int a, int b);
    // The bits that fill the last group of a message when `gap` (0 to 7)
    // bits are missing. Zeros, unless zeros would spell symbol 0's code (all
    // zeros, `gap` or fewer bits long) and so decode as extra zero bytes;
    // then the first `gap` bits of the first code longer than `gap`, which
    // complete no code. Such a code exists in any built table: a full tree
    // with 256 leaves is deeper than 7.
    std::string padding(unsigned gap) const;
};

// Expands a message into its bit text: 8 characters per code point, for the
// code point's value modulo 256, most significant bit first.
std::string Bytes2Str(std::string_view Bytes);

// Packs a bit text (characters other than '1' count as "0") into a message:
// zero-padded to a multiple of 8, each group of 8 written as the UTF-8 form of
// its value. An empty bit text gives an empty message.
std::string Str2Bytes(std::string_view cipher);
