// Any message, with the table of any corpus, decodes without harm to what the
// plain per-bit scan gives, by the tree and by the lookup table alike.
#include <fuzzer/FuzzedDataProvider.h>

#include "fano/fano.h"
#include "fano/table_decoder.h"
#include "reference.h"
#include "well_formed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Long enough for the table, which takes messages from 1024 bytes on.
    const std::string message = input.ConsumeRandomLengthString(4096);
    const std::string corpus = input.ConsumeRemainingBytesAsString();
    const Fano table(corpus);

    const std::string plain = table.Decode(message);
    require(only_low_code_points(plain), "plaintext is UTF-8 of code points below U+0100");
    require(plain == reference_decode(table, message), "decoding agrees with the plain scan");
    require(DecodeByTable(table, message) == plain, "both decoders agree");
    return 0;
}
