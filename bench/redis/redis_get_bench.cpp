// GET through the request path's client from many threads at once, each driving an event loop of
// its own with a client of that loop, as the server's loops do; all the loops share one pool.
// bench/redis/run sets REDIS_ADDR and puts the figure beside redis-benchmark's.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "database/redis/rdb.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"

namespace {

constexpr int kThreads = 16;

// The loops and their clients, made once for every benchmark thread.
struct Server {
    Server() {
        for (auto& loop : contexts) loops.push_back(&loop);
        database::RedisOptions options;
        const char* addr = std::getenv("REDIS_ADDR");
        options.addr = addr != nullptr ? addr : "127.0.0.1:6379";
        redis = std::make_unique<database::RDB>(loops, options);
    }
    asio::io_context contexts[kThreads];
    std::vector<asio::io_context*> loops;
    std::unique_ptr<database::RDB> redis;
};

Server& server() {
    static Server instance;
    return instance;
}

// Every GET of this thread's share, one after another on its loop, as one connection's requests
// go; the figures are the benchmark's own.
asio::awaitable<void> gets(benchmark::State& state, const database::RDB& redis) {
    database::RedisClient* client = co_await redis.Client();
    // redis-benchmark's own key, so both read the same value.
    const std::string key = "key:__rand_int__";
    for (auto _ : state) {
        auto got = co_await client->Get(key);
        if (!got.ok()) {
            state.SkipWithError(got.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(got);
    }
}

void BM_Get(benchmark::State& state) {
    Server& s = server();
    asio::io_context& loop = s.contexts[state.thread_index()];
    asio::co_spawn(loop, gets(state, *s.redis), asio::detached);
    loop.restart();
    loop.run();
    state.SetItemsProcessed(state.iterations());
}
// 200000 GETs in all, spread over 16 callers, as redis-benchmark -c 16 -n 200000 sends them.
BENCHMARK(BM_Get)->Threads(kThreads)->Iterations(200000 / kThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
