#include "database/redis/redis_pool.h"

namespace database {

namespace {

// A connection idle for less than this, with no failure seen since, is trusted without a look
// at its socket; that look costs a system call on every command otherwise.
constexpr auto kTrustedIdle = std::chrono::seconds(1);

}  // namespace

RedisPool::RedisPool(std::size_t max_open, Clock::duration wait, Clock::duration idle_limit)
    : max_open_(max_open), wait_(wait), idle_limit_(idle_limit) {}

bool RedisPool::usable(const Idle& idle, Clock::time_point now) const {
    if (now - idle.since >= idle_limit_) return false;
    bool trusted = now - idle.since < kTrustedIdle &&
                   idle.failures == failures_.load(std::memory_order_relaxed);
    return trusted || !idle.conn->PeerClosed();
}

RedisPool::Take RedisPool::Acquire(std::unique_ptr<RedisConn>& out) {
    auto now = Clock::now();
    auto deadline = now + wait_;
    std::unique_lock lock(mu_);
    for (;;) {
        while (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            if (usable(idle, now)) {
                out = std::move(idle.conn);
                return Take::kIdle;
            }
            --open_;  // closed as `idle` goes out of scope
        }
        if (open_ < max_open_) {
            ++open_;
            return Take::kNewSlot;
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= max_open_) {
            return Take::kTimeout;
        }
        now = Clock::now();
    }
}

void RedisPool::Release(std::unique_ptr<RedisConn> conn) {
    auto now = Clock::now();
    std::unique_ptr<RedisConn> closing;
    {
        std::lock_guard lock(mu_);
        if (conn && !conn->Broken()) {
            idle_.push_back(Idle{std::move(conn), now, failures_.load(std::memory_order_relaxed)});
            // The oldest idle connection sits at the front; once past the limit it would never
            // be reused, so it is closed rather than kept open for nothing.
            if (now - idle_.front().since >= idle_limit_) {
                closing = std::move(idle_.front().conn);
                idle_.pop_front();
                --open_;
            }
        } else {
            closing = std::move(conn);
            --open_;
        }
    }
    freed_.notify_one();
}

}  // namespace database
