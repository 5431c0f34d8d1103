#pragma once

// A lock for coroutines on several event loops: a coroutine that finds it taken is suspended,
// not its thread, and waiters get it in the order they asked.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

class AsyncMutex final {
public:
    // Holds the lock until it is destroyed.
    class Lock final {
    public:
        Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Resumes the caller on its own executor once the lock is its own.
    asio::awaitable<Lock> Acquire();

private:
    template <class Token>
    auto asyncLock(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                auto executor = asio::get_associated_executor(handler);
                // The handler moves only; the queue holds it behind a pointer.
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [executor, held] {
                    asio::post(executor, [held] { std::move (*held)(); });
                };
                std::unique_lock guard(mu_);
                if (locked_) {
                    waiters_.push_back(std::move(resume));
                    return;
                }
                locked_ = true;
                guard.unlock();
                resume();
            },
            token);
    }

    // Hands the lock straight to the first waiter, so that nobody can overtake the queue.
    void unlock() {
        std::unique_lock guard(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        std::function<void()> next = std::move(waiters_.front());
        waiters_.pop_front();
        guard.unlock();
        next();
    }

    std::mutex mu_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

inline asio::awaitable<AsyncMutex::Lock> AsyncMutex::Acquire() {
    co_await asyncLock(asio::use_awaitable);
    co_return Lock(this);
}

}  // namespace common
