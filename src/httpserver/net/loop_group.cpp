#include "httpserver/net/loop_group.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"

namespace httpserver {

namespace {

#ifndef NDEBUG
// A loop that serves nothing for longer than this was held by something that should have
// suspended; the watch looks every kWatchTick, so a hold shorter than the limit passes unseen.
constexpr std::chrono::milliseconds kWatchTick{100};
constexpr std::chrono::milliseconds kHeldLimit{500};
#endif

}  // namespace

struct LoopGroup::Loop {
    explicit Loop(std::size_t i) : index(i) {}

    std::size_t index;
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        context.get_executor()};
    std::thread thread;
#ifndef NDEBUG
    asio::steady_timer watch{context};
    bool finishing = false;  // touched on the loop's thread only

    void Watch() {
        auto due = std::chrono::steady_clock::now() + kWatchTick;
        watch.expires_at(due);
        watch.async_wait([this, due](const asio::error_code& ec) {
            if (ec || finishing) return;
            auto late = std::chrono::steady_clock::now() - due;
            if (late > kHeldLimit) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
                common::LogLine("event loop " + std::to_string(index) + " blocked for " +
                                std::to_string(ms) + " ms");
            }
            Watch();
        });
    }
#endif
};

LoopGroup::LoopGroup(unsigned loops) {
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(i));
}

LoopGroup::~LoopGroup() { Stop(); }

asio::io_context& LoopGroup::context(std::size_t i) { return loops_[i]->context; }

void LoopGroup::Start() {
    if (started_) return;
    started_ = true;
    for (auto& loop : loops_) {
#ifndef NDEBUG
        loop->Watch();
#endif
        loop->thread = std::thread([this, l = loop.get()] { run(*l); });
    }
}

void LoopGroup::run(Loop& loop) {
    for (;;) {
        // Request functions are shielded already; what could still escape is an allocation
        // failure, which costs the one connection whose handler it unwound, not the loop.
        try {
            loop.context.run();
            return;
        } catch (const std::exception& e) {
            common::LogLine(std::string("event loop: a connection's handler threw: ") + e.what());
        } catch (...) {
            common::LogLine("event loop: a connection's handler threw");
        }
    }
}

void LoopGroup::Stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    join();
}

void LoopGroup::Finish() {
    for (auto& loop : loops_) {
#ifndef NDEBUG
        asio::post(loop->context, [l = loop.get()] {
            l->finishing = true;
            l->watch.cancel();
        });
#endif
        loop->work.reset();
    }
    join();
}

void LoopGroup::join() {
    if (joined_) return;
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
    joined_ = started_;
}

}  // namespace httpserver
