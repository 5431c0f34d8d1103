// GET through our client from many threads at once; bench/redis/run sets REDIS_ADDR and puts
// the figure beside redis-benchmark's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "database/redis/redis.h"
#include "database/redis/redis_options.h"

namespace {

database::RedisClient& client() {
    static auto instance = [] {
        database::RedisOptions options;
        const char* addr = std::getenv("REDIS_ADDR");
        options.addr = addr != nullptr ? addr : "127.0.0.1:6379";
        return std::make_unique<database::RedisClient>(options);
    }();
    return *instance;
}

void BM_Get(benchmark::State& state) {
    database::RedisClient& c = client();
    // redis-benchmark's own key, so both read the same value.
    const std::string key = "key:__rand_int__";
    for (auto _ : state) {
        auto got = c.Get(key);
        if (!got.ok()) {
            state.SkipWithError(got.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}
// 200000 GETs in all, spread over 16 callers, as redis-benchmark -c 16 -n 200000 sends them.
BENCHMARK(BM_Get)->Threads(16)->Iterations(200000 / 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
