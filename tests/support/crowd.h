#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Many connections at once, each sending one request and reading one reply, all driven from the
// calling thread with poll(2), so that a test can hold thousands of requests in flight without
// a thread each. Replies are read by Content-Length.
class Crowd final {
public:
    using Clock = std::chrono::steady_clock;

    struct Member {
        int fd = -1;
        std::string in;
        int status = 0;  // 0 until a whole reply has come
        Clock::time_point answered_at{};
        bool failed = false;  // refused, reset or closed before a whole reply
    };

    // Opens `count` connections to 127.0.0.1:port and sends `request` on each.
    Crowd(std::uint16_t port, std::size_t count, const std::string& request);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Reads until every member has its reply or failed, or until the deadline; true when none
    // is still waiting.
    bool WaitAll(Clock::time_point deadline);

    std::size_t answered() const;  // whole replies so far
    std::size_t failed() const;
    const std::vector<Member>& members() const { return members_; }

private:
    void read(Member& m);

    std::vector<Member> members_;
};

// The number of open descriptors and of threads of a process, from /proc.
std::size_t OpenDescriptors(int pid);
std::size_t Threads(int pid);

}  // namespace testsupport
