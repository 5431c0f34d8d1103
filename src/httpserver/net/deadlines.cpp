/*
 * Keeps a linked list of entries with due times and shuts down the sockets of those overdue. While
 * an entry is watched, its handlers move the deadline with atomic stores alone; the mutex guards
 * joining and leaving the list. The first entry arms a one-shot timer, and each sweep arms it
 * again as long as entries remain.
 */
#include "httpserver/net/deadlines.h"

#include <sys/socket.h>

namespace httpserver {

namespace {

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void cut(int fd, bool reset) {
    if (reset) {
        // A zero linger makes the close send a reset and drop the unsent reply at once, which
        // a FIN would have to wait behind while the peer reads nothing.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

Deadlines::Deadlines(asio::io_context& loop, std::chrono::milliseconds tick)
    : tick_(tick), timer_(std::in_place, loop) {}

void Deadlines::Expect(Entry& e, std::chrono::milliseconds limit, bool reset) {
    if (limit <= std::chrono::milliseconds::zero()) return Leave(e);
    auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
    e.reset_.store(reset, std::memory_order_relaxed);
    e.due_.store(nowTicks() + ticks, std::memory_order_relaxed);
    if (e.watched_) return;
    e.watched_ = true;
    std::lock_guard lock(mu_);
    link(e);
    // One wait is pending at a time: arming again would cancel it and put the sweep off by another
    // tick.
    if (!armed_ && timer_) arm(*timer_);
}

void Deadlines::Pause(Entry& e) {
    // No clock value reaches kNever in practice, so sweeps pass over the entry while it stays
    // linked.
    if (e.watched_) e.due_.store(Entry::kNever, std::memory_order_relaxed);
}

void Deadlines::Leave(Entry& e) {
    if (!e.watched_) return;
    e.watched_ = false;
    std::lock_guard lock(mu_);
    // A sweep may have unlinked the entry already, leaving watched_ true, so listed_ decides.
    if (e.listed_) unlink(e);
}

void Deadlines::Stop() {
    std::lock_guard lock(mu_);
    // Destroying the timer cancels its wait, and with timer_ empty neither Expect nor a sweep arms
    // another.
    timer_.reset();
    armed_ = false;
}

std::size_t Deadlines::listed() const {
    std::lock_guard lock(mu_);
    return listed_;
}

void Deadlines::link(Entry& e) {
    e.prev_ = nullptr;
    e.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &e;
    head_ = &e;
    e.listed_ = true;
    ++listed_;
}

void Deadlines::unlink(Entry& e) {
    (e.prev_ != nullptr ? e.prev_->next_ : head_) = e.next_;
    if (e.next_ != nullptr) e.next_->prev_ = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.listed_ = false;
    --listed_;
}

void Deadlines::arm(asio::steady_timer& timer) {
    armed_ = true;
    timer.expires_after(tick_);
    timer.async_wait([this](const asio::error_code& ec) {
        if (!ec) sweep();
    });
}

void Deadlines::sweep() {
    std::lock_guard lock(mu_);
    armed_ = false;
    std::int64_t now = nowTicks();
    for (Entry* e = head_; e != nullptr;) {
        // Read first, because unlink clears next_.
        Entry* next = e->next_;
        // With a tick of 1 s, an entry due 0.2 s after one sweep is cut by the next, about 0.8 s
        // late.
        if (e->due_.load(std::memory_order_relaxed) <= now) {
            unlink(*e);
            // The mutex is still held, so a Leave on another thread waits until the descriptor has
            // been used.
            cut(e->fd_, e->reset_.load(std::memory_order_relaxed));
        }
        e = next;
    }
    if (head_ != nullptr && timer_) arm(*timer_);
}

}  // namespace httpserver
