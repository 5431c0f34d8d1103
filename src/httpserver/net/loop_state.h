#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>

#include "httpserver/net/deadlines.h"
#include "httpserver/protocol/http_date.h"

namespace httpserver {

// A connection's place on its loop's list.
struct ConnectionLink {
    ConnectionLink* prev = nullptr;
    ConnectionLink* next = nullptr;
};

// What one loop keeps of its own, touched only from the loop's thread: its connections, its
// Date text and its deadlines. Only the counts are read from elsewhere: by a stop that waits,
// and by the listener choosing a loop.
struct LoopState {
    LoopState(asio::io_context& loop, std::chrono::milliseconds sweep_tick)
        : deadlines(loop, sweep_tick) {}
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;

    Deadlines deadlines;
    DateCache date;
    ConnectionLink* connections = nullptr;  // every open connection of the loop
    bool stopping = false;                  // a graceful stop has reached this loop
    // Connections with a request under way, from its first byte to the end of its reply.
    std::atomic<std::size_t> busy{0};
    // Of those, the ones under way when the stop reached the loop or begun after it.
    std::atomic<std::size_t> begun{0};
    std::atomic<bool> stop_seen{false};
    // Connections handed to the loop and not yet closed: counted by the listener when it hands
    // one over, so that a burst of new ones spreads before the loop has seen any of them.
    std::atomic<std::size_t> held{0};
};

}  // namespace httpserver
