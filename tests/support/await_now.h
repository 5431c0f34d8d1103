#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace testsupport {

// Runs a coroutine to its end on a loop of the calling thread, suspensions included, and
// rethrows what escaped it, so a test can drive request functions without a server.
inline void AwaitNow(asio::awaitable<void> task) {
    asio::io_context loop;
    std::exception_ptr thrown;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { thrown = std::move(e); });
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace testsupport
