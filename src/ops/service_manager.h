#pragma once

// The service manager's notification protocol: one datagram of "NAME=value" lines to the socket
// that NOTIFY_SOCKET names, so that a unit of Type=notify knows when the server is ready, when
// it is stopping, and, with WatchdogSec=, that it still turns.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

namespace ops {

class ServiceNotifier final {
public:
    // From NOTIFY_SOCKET ("/path" or "@abstract") and WATCHDOG_USEC (taken only when
    // WATCHDOG_PID is unset or ours). Without NOTIFY_SOCKET every call does nothing.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool enabled() const { return fd_ >= 0; }
    // Sends `state` ("READY=1", "STOPPING=1", "WATCHDOG=1") as one datagram; safe from any
    // thread. A manager that is gone is not an error of ours: the datagram is dropped.
    void Send(std::string_view state) const;
    // How often the manager wants to hear WATCHDOG=1 at the latest; zero: never.
    std::chrono::microseconds watchdog_interval() const { return watchdog_; }

private:
    int fd_ = -1;
    sockaddr_un addr_{};
    socklen_t addr_len_ = 0;
    std::chrono::microseconds watchdog_{0};
};

}  // namespace ops
