#pragma once

// Objects kept one per event loop, so that the coroutines of a loop share theirs without locks.

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace common {

// The position of `context` among `loops`. Asking for any other is a bug that no input can
// cause, so it ends the process rather than let a loop use what belongs to another.
inline std::size_t LoopIndex(std::span<asio::io_context* const> loops,
                             const asio::execution_context* context) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (loops[i] == context) return i;
    }
    std::fputs("used from an executor of no loop\n", stderr);
    std::abort();
}

// One T per loop, each used only from its own loop. Read-only once built: the loops find
// theirs without a lock.
template <class T>
class PerLoop final {
public:
    // make(loop, index) builds the object of loop `index`.
    template <class Make>
    PerLoop(std::span<asio::io_context* const> loops, Make&& make) {
        entries_.reserve(loops.size());
        for (std::size_t i = 0; i < loops.size(); ++i) {
            entries_.push_back({loops[i], make(*loops[i], i)});
        }
    }
    PerLoop(const PerLoop&) = delete;
    PerLoop& operator=(const PerLoop&) = delete;

    // The object of the loop that runs `executor`. Asking from anywhere else is a bug that no
    // input can cause, so it ends the process rather than share an object between loops.
    T& For(const asio::any_io_executor& executor) const {
        const asio::execution_context* context = &asio::query(executor, asio::execution::context);
        for (const Entry& e : entries_) {
            if (e.loop == context) return *e.value;
        }
        std::fputs("PerLoop: asked from an executor of no loop\n", stderr);
        std::abort();
    }

    std::size_t size() const { return entries_.size(); }
    T& at(std::size_t i) const { return *entries_[i].value; }

private:
    struct Entry {
        const asio::execution_context* loop;
        std::unique_ptr<T> value;
    };
    std::vector<Entry> entries_;
};

}  // namespace common
