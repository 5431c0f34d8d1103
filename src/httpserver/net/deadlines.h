#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace httpserver {

// The connections of one loop that wait on their peer in the middle of a request or a reply,
// each with the time by which the peer must have moved, and a sweep that cuts those past it.
// Idle connections are never listed, so they cost nothing here, and the timer runs only while
// a connection is listed; a deadline is met at most one tick late. A cut shuts the socket
// down, which ends whatever the connection waits for, so the sweep never touches a connection
// beyond its descriptor and the connection goes on owning itself.
class Deadlines final {
public:
    // A connection's place on the list; the connection leaves before it closes its socket.
    class Entry final {
    public:
        explicit Entry(int fd) : fd_(fd) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        friend class Deadlines;
        static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

        int fd_;
        bool watched_ = false;  // the connection's own view, touched only by its handlers
        bool listed_ = false;   // guarded by mu_; the sweep clears it when it cuts
        std::atomic<bool> reset_{false};
        std::atomic<std::int64_t> due_{kNever};  // steady clock ticks
        Entry* prev_ = nullptr;                  // guarded by mu_
        Entry* next_ = nullptr;                  // guarded by mu_
    };

    Deadlines(asio::io_context& loop, std::chrono::milliseconds tick);
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // The peer must move within limit from now, or the connection is cut; reset cuts with a
    // reset instead of a FIN, for a peer that reads nothing of what is still queued for it.
    // A zero limit means no limit.
    void Expect(Entry& e, std::chrono::milliseconds limit, bool reset);
    // The connection works on its own side (a request function runs), which no deadline bounds.
    // It stays listed, as it mostly waits again soon; no lock is taken.
    void Pause(Entry& e);
    // Idle or closing: off the list.
    void Leave(Entry& e);

    // Cancels the timer; called once the loop's threads are gone, before its context goes.
    void Stop();
    std::size_t listed() const;

private:
    void link(Entry& e);
    void unlink(Entry& e);
    void arm(asio::steady_timer& timer);
    void sweep();

    std::chrono::milliseconds tick_;
    mutable std::mutex mu_;
    std::optional<asio::steady_timer> timer_;  // guarded by mu_, like everything below
    bool armed_ = false;
    Entry* head_ = nullptr;
    std::size_t listed_ = 0;
};

}  // namespace httpserver
