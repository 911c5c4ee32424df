// The proof of work: what checking a solution costs the service, and what
// solving costs a player with `fano pow solve`, per difficulty.
#include <benchmark/benchmark.h>

#include <string>

#include "pow/pow.h"

namespace {

std::string challenge_of(benchmark::State& state) {
    return "fano-pow." + std::to_string(state.range(0)) + ".00112233445566778899aabbccddeeff";
}

void BM_PowVerify(benchmark::State& state) {
    const std::string challenge = challenge_of(state);
    const std::string solution = proof_of_work::solve(challenge).value();
    for (auto _ : state) benchmark::DoNotOptimize(proof_of_work::verify(challenge, solution));
}
BENCHMARK(BM_PowVerify)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PowSolve(benchmark::State& state) {
    const std::string challenge = challenge_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(proof_of_work::solve(challenge));
}
BENCHMARK(BM_PowSolve)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
