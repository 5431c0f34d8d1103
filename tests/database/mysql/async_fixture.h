#pragma once

// Running coroutines of the non-blocking driver to their end, and watching that their loop
// stays free meanwhile.

#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "database/mysql/mysql_conn.h"

namespace asynctest {

using Table = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> a, std::optional<T>* out) {
    out->emplace(co_await std::move(a));
}

inline void failOnThrow(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        ADD_FAILURE() << "coroutine threw: " << x.what();
    }
}

// Starts `a` on `io` without running the loop.
inline void Spawn(asio::io_context& io, asio::awaitable<void> a) {
    asio::co_spawn(io, std::move(a), failOnThrow);
}

// Runs `a` on `io` until the loop has nothing left to do, which includes `a` itself.
template <class T>
T Complete(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    Spawn(io, storeInto(std::move(a), &out));
    io.restart();
    io.run();
    if (!out) throw std::runtime_error("the coroutine did not finish");
    return std::move(*out);
}

inline void Complete(asio::io_context& io, asio::awaitable<void> a) {
    Spawn(io, std::move(a));
    io.restart();
    io.run();
}

// Every row of a statement, each value read as text and NULL as "NULL".
inline asio::awaitable<common::Result<Table>> Texts(database::MySQLConn& c,
                                                    std::string_view sql,
                                                    std::size_t columns,
                                                    std::vector<database::Value> args = {}) {
    std::vector<database::FieldType> types(columns, database::FieldType::kText);
    Table out;
    auto keep = [&](const database::Row& row) {
        auto& r = out.emplace_back();
        for (std::size_t i = 0; i < columns; ++i) {
            r.push_back(row.IsNull(i) ? "NULL" : std::string(row.Text(i)));
        }
    };
    database::RowFn on_row(keep);
    auto r = co_await c.Run({sql, args}, types, &on_row);
    if (!r.ok()) co_return r.error();
    co_return out;
}

// A timer that fires every `period` on the loop under test and keeps the worst lateness it saw:
// a loop blocked on the network would show it as lateness of the same length.
class Ticker final {
public:
    Ticker(asio::io_context& io, std::chrono::milliseconds period) : timer_(io), period_(period) {
        Spawn(io, tick());
    }
    void Stop() {
        stopped_ = true;
        timer_.cancel();
    }
    Clock::duration worst() const { return worst_; }
    int ticks() const { return ticks_; }

private:
    asio::awaitable<void> tick() {
        auto due = Clock::now() + period_;
        while (!stopped_) {
            timer_.expires_at(due);
            asio::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (stopped_) break;
            worst_ = std::max(worst_, Clock::now() - due);
            ++ticks_;
            due += period_;
        }
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool stopped_ = false;
    Clock::duration worst_{};
    int ticks_ = 0;
};

// Open file descriptors of this process, sockets included.
inline int OpenDescriptors();

// The open descriptors once `io` has made its own (poller, wake-up, timers), which it does on
// first use: the count that nothing of the driver's may add to once it is done.
inline int DescriptorsOfLoop(asio::io_context& io) {
    asio::steady_timer t(io, std::chrono::milliseconds(0));
    t.async_wait([](asio::error_code) {});
    io.restart();
    io.run();
    return OpenDescriptors();
}

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Lets the loop run other work for `d`.
inline asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace asynctest
