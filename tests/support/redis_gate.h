#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/resp_command.h"

namespace testsupport {

// A loopback relay in front of a redis-server that passes every byte on unchanged, except one
// chosen command, which it can hold back until the test lets it go. Holding a command on the
// wire stops the server under test at exactly that step of a request, with no hook inside it,
// so that a test can put other requests in between.
class RedisGate final {
public:
    explicit RedisGate(std::uint16_t redis_port);
    ~RedisGate();
    RedisGate(const RedisGate&) = delete;
    RedisGate& operator=(const RedisGate&) = delete;

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Holds the next command that begins with these words (the command name in any letter
    // case), on whichever connection it comes; the number names the hold.
    std::uint64_t Hold(RespCommand prefix);
    // True once the hold's command has arrived and is being held; false when it did not come in
    // time.
    bool WaitHeld(std::uint64_t hold, std::chrono::milliseconds limit);
    // Sends the held command on; a hold that caught nothing is dropped.
    void Release(std::uint64_t hold);

private:
    void acceptLoop();
    void relay(int client_fd);
    // Blocks while `cmd` is the one to hold.
    void gate(const RespCommand& cmd);

    std::uint16_t redis_port_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // touched by the acceptor thread, then the destructor

    struct Entry {
        RespCommand prefix;
        bool caught = false;
        bool released = false;
    };
    std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t last_hold_ = 0;
    std::map<std::uint64_t, Entry> holds_;  // in the order they were made
};

}  // namespace testsupport
