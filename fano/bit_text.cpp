// Bit texts: the message form stated plainly, one character per bit. The
// decoder and encoder never build these; tests hold them to these functions.
#include <vector>

#include "fano.h"
#include "packer.h"

std::string Bytes2Str(std::string_view Bytes) {
    std::string bits;
    while (!Bytes.empty()) {
        const CodePoint point = utf8_next(Bytes);
        for (int shift = 7; shift >= 0; --shift)
            bits.push_back(((point.value >> shift) & 1) != 0 ? '1' : '0');
        Bytes.remove_prefix(point.length);
    }
    return bits;
}

std::string Str2Bytes(std::string_view cipher) {
    std::vector<unsigned char> groups(cipher.size() / 8 + 16);
    fano_internal::BitPacker packer(groups.data());
    packer.put_text(cipher);
    packer.put(0, packer.missing());
    std::string message;
    fano_internal::append_as_utf8(message, packer.take());
    return message;
}
