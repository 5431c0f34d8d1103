#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

using Env = std::map<std::string, std::string>;

// A child process with exactly the given environment (plus PATH), started in a fresh empty
// working directory so that no stray .env is read. Its standard output and error go to files.
class Process final {
public:
    Process(const std::vector<std::string>& argv, const Env& env);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `sig` to the child; false once it has been reaped, when its pid may belong to
    // another process (and -1 would mean every process).
    bool Signal(int sig) const;
    const std::string& dir() const { return dir_; }
    std::string Stdout() const;
    std::string Stderr() const;
    bool Running();
    // The exit status, or -1 when the child did not end in time (it is then killed).
    int Wait(std::chrono::milliseconds limit);
    void Kill();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string dir_;
};

// A TCP port on 127.0.0.1 with no socket on it, from the port book that every launcher of the
// private services shares (scripts/services port); defined with them in services.cpp.
std::uint16_t FreePort();

// True once something accepts connections on 127.0.0.1:port, within the limit.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit, Process* alive = nullptr);

}  // namespace testsupport
