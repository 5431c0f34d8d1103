#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace httpserver {

// The event loops, one thread each. Request functions run right on their loop's thread and
// suspend rather than block, so a loop never needs a second thread; in debug builds a watch
// on every loop reports one that was held anyway.
class LoopGroup final {
public:
    explicit LoopGroup(unsigned loops);
    ~LoopGroup();
    LoopGroup(const LoopGroup&) = delete;
    LoopGroup& operator=(const LoopGroup&) = delete;

    void Start();  // one thread per loop
    // Stops every loop at once and joins the threads; handlers still queued stay with the
    // contexts, which destroy them without running them.
    void Stop();
    // Lets every loop run until it has no work left, then joins the threads, so that nothing
    // stays queued on the contexts. The caller first ends whatever would keep a loop busy.
    void Finish();

    std::size_t size() const { return loops_.size(); }
    asio::io_context& context(std::size_t i);

private:
    struct Loop;

    void run(Loop& loop);
    void join();

    std::vector<std::unique_ptr<Loop>> loops_;
    bool started_ = false;
    bool joined_ = false;
};

}  // namespace httpserver
