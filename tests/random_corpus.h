// Random corpora and messages for tests, fuzz helpers and benchmarks, from a
// seed that can be replayed: set FANO_TEST_SEED to the seed a failure
// printed, and the run makes the same inputs again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "fano/fano.h"

// The seed of this run: FANO_TEST_SEED when set, else a fresh one.
inline std::uint64_t test_seed() {
    if (const char* given = std::getenv("FANO_TEST_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// What to print beside a failure so that it can be replayed.
inline std::string replay_hint(std::uint64_t seed) {
    return "replay with FANO_TEST_SEED=" + std::to_string(seed);
}

inline std::string random_bytes(std::mt19937_64& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// The kinds of corpus that shape a code table differently.
enum class CorpusKind {
    AnyBytes,     // every byte value about as common: codes of about 8 bits
    FewBytes,     // a few byte values far more common than the rest
    Geometric,    // counts doubling from symbol to symbol: codes far longer than a word
    MixedUtf8,    // two- and three-byte code points among single bytes
    MostlyZeros,  // symbol 0 gets a short code, so zero bits spell it
    OneByteRun,   // one byte value repeated: one short code, the rest long
    Empty,        // every code is the symbol's own 8 bits
};
inline constexpr int kCorpusKinds = 7;

inline std::string random_corpus(std::mt19937_64& random, CorpusKind kind) {
    std::string corpus;
    switch (kind) {
        case CorpusKind::AnyBytes:
            return random_bytes(random, random() % 5000);
        case CorpusKind::FewBytes:
            for (std::size_t i = random() % 5000; i > 0; --i)
                corpus.push_back(static_cast<char>(random() % 3 == 0 ? random() : random() % 4));
            return corpus;
        case CorpusKind::Geometric:
            for (unsigned step = 0; step < 40; ++step)
                corpus.append(std::size_t{1} << (step % 18), static_cast<char>(random()));
            return corpus;
        case CorpusKind::MixedUtf8:
            for (std::size_t i = random() % 5000; i > 0; --i) {
                if (random() % 5 == 0) {
                    corpus += "\xE4\xB8\xAD";
                } else {
                    append_utf8(corpus, static_cast<std::uint8_t>(random()));
                }
            }
            return corpus;
        case CorpusKind::MostlyZeros:
            corpus.assign(random() % 50000, '\0');
            return corpus + random_bytes(random, random() % 100);
        case CorpusKind::OneByteRun:
            return std::string(random() % 100000, static_cast<char>(random()));
        case CorpusKind::Empty:
            return corpus;
    }
    return corpus;
}

// Round `round` of a loop over corpora takes each kind in turn.
inline std::string random_corpus(std::mt19937_64& random, int round) {
    return random_corpus(random, static_cast<CorpusKind>(round % kCorpusKinds));
}
