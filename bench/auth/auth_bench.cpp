#include <benchmark/benchmark.h>

#include <string>

#include "auth/password.h"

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

}  // namespace

BENCHMARK_MAIN();
