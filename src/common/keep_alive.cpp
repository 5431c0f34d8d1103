/*
 * Sets four socket options, after which the kernel does the probing and no thread or timer here
 * takes part.
 */
#include "common/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace common {

void ProbeIdlePeer(int fd) {
    // setsockopt reads each value through a pointer, so they need names.
    constexpr int kOn = 1, kIdleSeconds = 10, kIntervalSeconds = 5, kProbes = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &kOn, sizeof kOn);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds, sizeof kIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kIntervalSeconds, sizeof kIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes);
}

}  // namespace common
