/*
 * Records how a connection failed, words the errors, and probes an idle socket for a close by the
 * server.
 */
#include "database/redis/conn_fault.h"

#include <sys/socket.h>

#include <cerrno>

namespace database {

common::Error ConnFault::Fail(Kind kind, std::string_view text) {
    kind_ = kind;
    return common::MakeError("redis: " + std::string(text));
}

std::string ProtocolError(std::string_view problem) {
    return "protocol error: " + std::string(problem);
}

common::Error DialError(const HostPort& where, std::string_view why) {
    return common::MakeError("dial " + where.host + ":" + where.port + ": " + std::string(why));
}

bool PeerClosed(int fd) {
    char byte;
    // Peeking leaves a waiting byte for the next real read, and MSG_DONTWAIT keeps the probe from
    // blocking. 0 is an orderly close; EAGAIN means open but silent.
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // a push waiting to be read
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace database
