// Throughput of each codec stage beside its limit or a real peer, in one run.
// Every figure is bytes per second; the inputs are made once and shared.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "fano/count.h"
#include "fano/fano.h"
#include "fano/table_decoder.h"
#include "histogram.h"
#include "random_corpus.h"
#include "reference.h"

namespace {

std::string sample_text() {
    std::ifstream file(SAMPLE_CORPUS, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (text.empty()) throw std::runtime_error("cannot read " SAMPLE_CORPUS);
    return text;
}

std::string repeated(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) out.append(unit, 0, std::min(unit.size(), size - out.size()));
    return out;
}

// English text with one word in five in another script: é, ß, Greek, CJK,
// Cyrillic and emoji, so code points of one to four bytes.
std::string mixed_utf8_unit() {
    const std::string text = sample_text();
    const char* foreign[] = {"caf\xC3\xA9",
                             "Stra\xC3\x9F"
                             "e",
                             "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
                             "\xE4\xB8\xAD\xE6\x96\x87",
                             "\xD0\xBC\xD0\xB8\xD1\x80",
                             "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"};
    std::string out;
    std::size_t words = 0;
    for (const char c : text) {
        out.push_back(c);
        if (c == ' ' && ++words % 5 == 0) out += std::string(foreign[words % 6]) + " ";
    }
    return out;
}

enum Kind { English, Random, MixedUtf8 };

// Corpora are cached: 64 MiB inputs are made once per kind.
const std::string& corpus(Kind kind, std::size_t size) {
    static std::map<std::pair<Kind, std::size_t>, std::string> made;
    std::string& text = made[{kind, size}];
    if (!text.empty()) return text;
    if (kind == English) text = repeated(sample_text(), size);
    if (kind == MixedUtf8) text = repeated(mixed_utf8_unit(), size);
    if (kind == Random) {
        std::mt19937_64 random(42);
        text = random_bytes(random, size);
    }
    return text;
}

void set_label(benchmark::State& state, Kind kind) {
    const char* names[] = {"english", "random", "mixed-utf8"};
    state.SetLabel(names[kind]);
}

// --- counting --------------------------------------------------------------

void BM_Count(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string& text = corpus(kind, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        Fano table;
        table.timesOfChars(text);
        benchmark::DoNotOptimize(table.codebook[0].freq);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    set_label(state, kind);
}

// The limit: a plain byte histogram, written the fast way with four
// sub-histograms so that repeated bytes do not serialise on one counter.
void BM_Histogram(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string& text = corpus(kind, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        Histogram counts = {};
        histogram(text, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    set_label(state, kind);
}

void corpus_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const int kind : {English, Random, MixedUtf8}) {
        for (const int size : {4 << 10, 1 << 20, 64 << 20}) benchmark->Args({kind, size});
    }
}
BENCHMARK(BM_Count)->Apply(corpus_sizes);

// Each way of counting this machine has (the walk, SSE2, SSSE3, AVX2), at 1 MiB:
// what the processor's choice gains, and what a processor without AVX2 gets.
void BM_CountWay(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto& paths = fano_internal::count_paths();
    const auto way = static_cast<std::size_t>(state.range(1));
    if (way >= paths.size()) {
        state.SkipWithError("this processor has no such way");
        return;
    }
    const std::string& text = corpus(kind, 1 << 20);
    for (auto _ : state) {
        std::int64_t freq[256] = {};
        paths[way].count(text, freq);
        benchmark::DoNotOptimize(freq);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::string(paths[way].name) + " " +
                   (kind == English  ? "english"
                    : kind == Random ? "random"
                                     : "mixed-utf8"));
}
BENCHMARK(BM_CountWay)->ArgsProduct({{English, Random, MixedUtf8}, {0, 1, 2, 3}});
BENCHMARK(BM_Histogram)->Apply(corpus_sizes);

// --- building the table ----------------------------------------------------

void BM_FanoInit(benchmark::State& state) {
    const std::string& text = corpus(English, 4 << 10);
    for (auto _ : state) {
        const Fano table(text);
        benchmark::DoNotOptimize(table.codebook[0].code.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FanoInit);

// --- decoding ----------------------------------------------------------------

constexpr std::size_t kPlainSize = 16 << 20;

const Fano& english_table() {
    static const Fano table(sample_text());
    return table;
}

const std::string& english_message() {
    static const std::string message = english_table().Encode(corpus(English, kPlainSize));
    return message;
}

// Throughput is counted in plaintext bytes for every decoder, so that the
// figures compare.
void BM_Decode(benchmark::State& state) {
    const std::string& message = english_message();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeByTable(english_table(), message).data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The per-bit scan as the decoder's description gives it, on a 64 KiB slice:
// it is far too slow for the whole message.
void BM_DecodePerBitScan(benchmark::State& state) {
    const std::string plain = corpus(English, 64 << 10);
    const std::string message = english_table().Encode(plain);
    for (auto _ : state)
        benchmark::DoNotOptimize(reference_decode(english_table(), message).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_DecodePerBitScan)->Unit(benchmark::kMillisecond);

// Huffman-only DEFLATE of a plaintext with zlib: the peer of encoding.
std::string huffman_only(const std::string& plain) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The peer of decoding: the same plaintext so compressed, made once and
// decoded with libdeflate.
const std::string& deflated() {
    static const std::string compressed = huffman_only(corpus(English, kPlainSize));
    return compressed;
}

void BM_LibdeflateHuffmanOnly(benchmark::State& state) {
    const std::string& compressed = deflated();
    std::string plain(kPlainSize, '\0');
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        std::size_t got = 0;
        if (libdeflate_deflate_decompress(decompressor, compressed.data(), compressed.size(),
                                          plain.data(), plain.size(), &got) != LIBDEFLATE_SUCCESS ||
            got != kPlainSize) {
            state.SkipWithError("libdeflate failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    libdeflate_free_decompressor(decompressor);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
    state.counters["compressed_bytes"] = static_cast<double>(compressed.size());
}
BENCHMARK(BM_LibdeflateHuffmanOnly)->Unit(benchmark::kMillisecond);

// --- encoding ----------------------------------------------------------------

void BM_Encode(benchmark::State& state) {
    const std::string& plain = corpus(English, kPlainSize);
    for (auto _ : state) benchmark::DoNotOptimize(english_table().Encode(plain).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
    state.counters["message_bytes"] = static_cast<double>(english_message().size());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_ZlibHuffmanOnly(benchmark::State& state) {
    const std::string& plain = corpus(English, kPlainSize);
    for (auto _ : state) benchmark::DoNotOptimize(huffman_only(plain).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
}
BENCHMARK(BM_ZlibHuffmanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
