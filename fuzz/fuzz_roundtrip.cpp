// Any ASCII plaintext, with the table of any corpus, encodes into a
// well-formed message that decodes back to it.
#include <fuzzer/FuzzedDataProvider.h>

#include "fano/fano.h"
#include "well_formed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string plain = input.ConsumeRandomLengthString(4096);
    for (char& c : plain) c = static_cast<char>(c & 0x7F);
    const std::string corpus = input.ConsumeRemainingBytesAsString();
    const Fano table(corpus);

    const std::string message = table.Encode(plain);
    require(only_low_code_points(message), "message is UTF-8 of code points below U+0100");
    require(table.Decode(message) == plain, "the plaintext comes back");
    return 0;
}
