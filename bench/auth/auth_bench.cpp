/*
 * Times one password comparison and the token work around a login, so their costs can be set side
 * by side. Setup that is not part of the measured work, such as hashing the password, runs before
 * the timing loop and ends the benchmark with an error if it fails. The two token benchmarks use
 * the same claims and secret and differ in where the token is issued: inside the loop for the
 * pair, before it for verification alone.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "auth/password.h"
#include "token/jwt.h"
#include "token/token.h"

namespace {

// One comparison at cost 10: the ceiling on logins per second per core.
void BM_BcryptCompare(benchmark::State& state) {
    auto hash = auth::HashPassword("correct horse battery staple");
    if (!hash.ok()) {
        state.SkipWithError("hashing failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(auth::ComparePassword(*hash, "correct horse battery staple"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a login adds on top of bcrypt, and what the guard pays on every protected request.
void BM_TokenIssueAndVerify(benchmark::State& state) {
    constexpr std::string_view kSecret = "a secret of a realistic length, 32+";
    const auto now = common::Time(std::chrono::milliseconds(1700000000000));
    for (auto _ : state) {
        auto claims = token::NewClaims(42, "someone", "user", 24, now);
        auto token = token::IssueToken(claims, kSecret);
        if (!token.ok()) {
            state.SkipWithError("issue failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        // The issue time in seconds, 1700000000000 / 1000, so the token is checked at the moment
        // it was issued and does not age during a long run.
        auto verified = token::VerifyToken(*token, kSecret, 1700000000);
        if (!verified.ok()) {
            state.SkipWithError("verify failed");
            break;
        }
        benchmark::DoNotOptimize(verified->user_id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIssueAndVerify);

// The guard's share alone.
void BM_TokenVerify(benchmark::State& state) {
    constexpr std::string_view kSecret = "a secret of a realistic length, 32+";
    auto claims = token::NewClaims(42, "someone", "user", 24,
                                   common::Time(std::chrono::milliseconds(1700000000000)));
    auto token = token::IssueToken(claims, kSecret);
    if (!token.ok()) {
        state.SkipWithError("issue failed");
        return;
    }
    for (auto _ : state) {
        auto verified = token::VerifyToken(*token, kSecret, 1700000000);
        benchmark::DoNotOptimize(verified.ok());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

}  // namespace

BENCHMARK_MAIN();
