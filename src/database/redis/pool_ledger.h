#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace database {

// What a pool hands out: an idle connection, the right to open a new one, or nothing (from a
// pool's Acquire: nothing became free within the wait).
enum class PoolTake { kIdle, kNewSlot, kNone };

// The book of one pool, whatever its connections and however its callers wait: it bounds the
// number of open connections and keeps the idle ones for reuse while they are fresh. Idle
// connections are kept by the event loop they idle on (a pool of one loop has one such place), and
// a caller takes one of its own loop's first. No lock of its own: its pool holds one around it.
// `Conn` has Broken(), PeerClosed() and Generation(): a connection of a generation older than
// the target's, whose server may no longer be the primary, is closed instead of reused.
template <class Conn>
class PoolLedger final {
public:
    using Clock = std::chrono::steady_clock;

    // `generation`: the target's current generation, read without a lock; null: connections
    // never go out of date.
    PoolLedger(std::size_t max_open,
               Clock::duration idle_limit,
               const std::atomic<std::uint64_t>* generation = nullptr,
               std::size_t loops = 1)
        : max_open_(max_open), idle_limit_(idle_limit), generation_(generation), idle_(loops) {}

    // kIdle puts a ready connection in `out`: one idle on `loop`, or, once no more may be
    // opened, one idle on another loop, which the caller then moves to its own. kNewSlot grants
    // the right to open one (give it back with Put(nullptr) if that fails); kNone: all are in use.
    PoolTake TryTake(std::unique_ptr<Conn>& out, Clock::time_point now, std::size_t loop = 0) {
        if (takeFrom(idle_[loop], out, now)) return PoolTake::kIdle;
        if (open_ < max_open_) {
            ++open_;
            return PoolTake::kNewSlot;
        }
        for (std::size_t step = 1; step < idle_.size(); ++step) {
            if (takeFrom(idle_[(loop + step) % idle_.size()], out, now)) return PoolTake::kIdle;
        }
        // Stale ones closed on the way may have made room.
        if (open_ < max_open_) {
            ++open_;
            return PoolTake::kNewSlot;
        }
        return PoolTake::kNone;
    }

    // Takes back a connection, or a granted slot when `conn` is empty, to idle on `loop`.
    // Returns what is to be closed, which the caller may do outside its lock: a broken
    // connection, or an idle one too old to be reused.
    [[nodiscard]] std::unique_ptr<Conn> Put(std::unique_ptr<Conn> conn,
                                            Clock::time_point now,
                                            std::size_t loop = 0) {
        if (!conn || conn->Broken() || outdated(*conn)) {
            if (conn && conn->Broken()) ++cut_;
            --open_;
            return conn;
        }
        std::deque<Idle>& idle = idle_[loop];
        idle.push_back(Idle{std::move(conn), now, failures_.load(std::memory_order_relaxed)});
        ++idle_count_;
        // The oldest idle connection sits at the front; once past the limit it would never be
        // reused, so it is closed rather than kept open for nothing.
        if (now - idle.front().since >= idle_limit_) {
            std::unique_ptr<Conn> closing = std::move(idle.front().conn);
            idle.pop_front();
            --idle_count_;
            --open_;
            return closing;
        }
        return nullptr;
    }

    // A network failure makes every idle connection suspect: the server may have gone away.
    // Safe to call without the pool's lock.
    void NoteFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }

    std::size_t Open() const { return open_; }  // idle, in use, or being opened
    std::size_t IdleCount() const { return idle_count_; }
    // Connections closed because they failed in use or the server had closed them while idle.
    std::uint64_t Cut() const { return cut_; }

private:
    // A connection idle for less than this, with no failure seen since, is trusted without a
    // look at its socket; that look costs a system call on every command otherwise.
    static constexpr Clock::duration kTrustedIdle = std::chrono::seconds(1);

    struct Idle {
        std::unique_ptr<Conn> conn;
        Clock::time_point since;
        std::uint64_t failures;  // the failure count when it went idle
    };

    bool outdated(const Conn& conn) const {
        return generation_ != nullptr &&
               conn.Generation() != generation_->load(std::memory_order_relaxed);
    }

    // The most recently used fresh connection of `idle`; those gone stale on the way are closed.
    bool takeFrom(std::deque<Idle>& idle, std::unique_ptr<Conn>& out, Clock::time_point now) {
        while (!idle.empty()) {
            Idle last = std::move(idle.back());
            idle.pop_back();
            --idle_count_;
            if (usable(last, now)) {
                out = std::move(last.conn);
                return true;
            }
            --open_;  // closed as `last` goes out of scope
        }
        return false;
    }

    bool usable(const Idle& idle, Clock::time_point now) {
        if (now - idle.since >= idle_limit_ || outdated(*idle.conn)) return false;
        bool trusted = now - idle.since < kTrustedIdle &&
                       idle.failures == failures_.load(std::memory_order_relaxed);
        if (trusted || !idle.conn->PeerClosed()) return true;
        ++cut_;
        return false;
    }

    const std::size_t max_open_;
    const Clock::duration idle_limit_;
    const std::atomic<std::uint64_t>* const generation_;
    std::vector<std::deque<Idle>> idle_;  // by loop, each most recently used at the back
    std::size_t idle_count_ = 0;
    std::size_t open_ = 0;
    std::uint64_t cut_ = 0;
    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace database
