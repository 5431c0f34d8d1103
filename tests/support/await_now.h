#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace testsupport {

// Runs a coroutine to its end on `loop`, on the calling thread, suspensions included, and
// rethrows what escaped it, so a test can drive request functions without a server.
inline void AwaitOn(asio::io_context& loop, asio::awaitable<void> task) {
    std::exception_ptr thrown;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { thrown = std::move(e); });
    loop.restart();
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
}

// The same on a loop of its own.
inline void AwaitNow(asio::awaitable<void> task) {
    asio::io_context loop;
    AwaitOn(loop, std::move(task));
}

}  // namespace testsupport
