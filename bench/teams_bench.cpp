// What the service pays for a ticket on each connection, beside the proof
// of work's check (bench/pow_bench): a ticket's HMAC, a GZCTF token's
// Ed25519 signature, and a team flag made for a solve or checked for a
// scoreboard.
#include <benchmark/benchmark.h>
#include <nettle/base64.h>
#include <nettle/eddsa.h>

#include <array>
#include <cstdint>
#include <string>

#include "teams/teams.h"

namespace {

teams::TeamKey bench_key() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return teams::TeamKey(bytes);
}

void BM_TicketCheck(benchmark::State& state) {
    const teams::TeamKey key = bench_key();
    const std::string ticket = teams::make_ticket(key, "fano", "some-team.42");
    for (auto _ : state) benchmark::DoNotOptimize(teams::check_ticket(key, "fano", ticket));
}
BENCHMARK(BM_TicketCheck)->Unit(benchmark::kMicrosecond);

// A forged ticket costs what a good one does: the MAC is computed either way.
void BM_TicketCheckForged(benchmark::State& state) {
    const teams::TeamKey key = bench_key();
    const std::string forged = "ticket{some-team.42:" + std::string(32, 'a') + "}";
    for (auto _ : state) benchmark::DoNotOptimize(teams::check_ticket(key, "fano", forged));
}
BENCHMARK(BM_TicketCheckForged)->Unit(benchmark::kMicrosecond);

// Garbage is refused before any MAC.
void BM_TicketCheckGarbage(benchmark::State& state) {
    const teams::TeamKey key = bench_key();
    const std::string garbage(100, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(teams::check_ticket(key, "fano", garbage));
}
BENCHMARK(BM_TicketCheckGarbage)->Unit(benchmark::kMicrosecond);

void BM_GzctfTokenCheck(benchmark::State& state) {
    std::array<std::uint8_t, ED25519_KEY_SIZE> secret{};
    secret.fill(5);
    std::array<std::uint8_t, ED25519_KEY_SIZE> public_key;
    ed25519_sha512_public_key(public_key.data(), secret.data());
    const std::string message = "GZCTF_TEAM_1234";
    std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> signature;
    ed25519_sha512_sign(public_key.data(), secret.data(), message.size(),
                        reinterpret_cast<const std::uint8_t*>(message.data()), signature.data());
    std::string text(BASE64_ENCODE_RAW_LENGTH(signature.size()), '\0');
    base64_encode_raw(text.data(), signature.size(), signature.data());
    std::string key_text(BASE64_ENCODE_RAW_LENGTH(public_key.size()), '\0');
    base64_encode_raw(key_text.data(), public_key.size(), public_key.data());
    const teams::GzctfKey key = teams::GzctfKey::from_text(key_text).value();
    const std::string token = "1234:" + text;
    if (teams::check_gzctf_token(key, token).refusal != teams::Refusal::kNone) {
        state.SkipWithError("the token does not check");
    }
    for (auto _ : state) benchmark::DoNotOptimize(teams::check_gzctf_token(key, token));
}
BENCHMARK(BM_GzctfTokenCheck)->Unit(benchmark::kMicrosecond);

void BM_TeamFlagMake(benchmark::State& state) {
    const teams::TeamKey key = bench_key();
    const std::string base = "flag{counting-is-a-kind-of-keeping}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(teams::make_team_flag(key, "fano", base, "some-team.42"));
    }
}
BENCHMARK(BM_TeamFlagMake)->Unit(benchmark::kMicrosecond);

// A scoreboard's check against the current and a previous base flag, of a
// flag made for the previous one: the current one is passed over by its
// text, so one MAC, as for a flag of the current one.
void BM_TeamFlagCheck(benchmark::State& state) {
    const teams::TeamKey key = bench_key();
    const std::vector<std::string> bases = {"flag{now}", "flag{before}"};
    const std::string flag = teams::make_team_flag(key, "fano", bases[1], "some-team.42");
    for (auto _ : state) benchmark::DoNotOptimize(teams::check_team_flag(key, "fano", bases, flag));
}
BENCHMARK(BM_TeamFlagCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
