// What the request log adds to one GET /nothing handled in process (no socket, no parsing):
// the route walk with the cross-origin policy and the 404 error reply, with the log writing
// to /dev/null or a file, and without it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "httpserver/filters/cors.h"
#include "httpserver/filters/request_log.h"
#include "httpserver/routing/context.h"
#include "httpserver/routing/router.h"

namespace {

enum class Output { kNone, kDevNull, kFile };

void BM_GetNothing(benchmark::State& state) {
    auto output = static_cast<Output>(state.range(0));
    std::string file = "/tmp/quarn-log-bench-" + std::to_string(::getpid());
    int fd = -1;
    if (output != Output::kNone) {
        fd = ::open(output == Output::kFile ? file.c_str() : "/dev/null",
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    httpserver::RouteTable table;
    if (fd >= 0) table.AddPrefix("/", {httpserver::NewRequestLog({fd, STDERR_FILENO})});
    table.AddPrefix("/", {httpserver::NewCORS("https://quarn.example")});
    table.Add(httpserver::Method::kGet, "/api/announcements",
              {[](httpserver::Context& c) -> asio::awaitable<common::Status> {
                  c.SetBody("application/json", "[]");
                  co_return common::Ok();
              }});
    httpserver::Request request;
    request.method = "GET";
    request.target = "/nothing";
    request.headers = {{"Host", "localhost"}, {"User-Agent", "bench"}};
    const httpserver::ErrorHandler on_error = httpserver::WriteErrorReply;
    httpserver::Context c;
    // One loop for the run: each request is spawned on it and run to its end, as a server does.
    asio::io_context loop;
    for (auto _ : state) {
        c.Begin(request, "127.0.0.1", &table, &on_error);
        asio::co_spawn(loop, httpserver::RunRequest(c), [](const std::exception_ptr&) {});
        loop.restart();
        loop.run();
        benchmark::DoNotOptimize(c.reply().status);
    }
    state.SetItemsProcessed(state.iterations());
    table = httpserver::RouteTable();  // ends the log's clock before its output is closed
    if (fd >= 0) ::close(fd);
    if (output == Output::kFile) ::unlink(file.c_str());
}
BENCHMARK(BM_GetNothing)
    ->ArgName("log")  // 0: none, 1: /dev/null, 2: file
    ->Arg(static_cast<int>(Output::kNone))
    ->Arg(static_cast<int>(Output::kDevNull))
    ->Arg(static_cast<int>(Output::kFile));

}  // namespace
BENCHMARK_MAIN();
