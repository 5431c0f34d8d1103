#pragma once

// How a connection fails, and the texts of its failures.

#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_addr.h"

namespace database {

// How a connection failed, if it has. After any failure it must be dropped: bytes of an
// unfinished reply may still be on their way.
class ConnFault final {
public:
    enum class Kind { kNone, kNetwork, kProtocol };

    bool Broken() const { return kind_ != Kind::kNone; }
    // The failure was the network's (closed, reset, timed out), which a new connection may not
    // meet again; garbage from the server is not.
    bool Retriable() const { return kind_ == Kind::kNetwork; }
    // Records the failure; the error reads "redis: " and `text`.
    common::Error Fail(Kind kind, std::string_view text);
    // The error for any use after a failure.
    common::Error Again() { return Fail(kind_, "connection is broken"); }

private:
    Kind kind_ = Kind::kNone;
};

// Texts of the failures that every connection reports alike.
inline constexpr std::string_view kReadTimeout = "read: i/o timeout";
inline constexpr std::string_view kWriteTimeout = "write: i/o timeout";
inline constexpr std::string_view kClosedByServer = "read: connection closed by server";
inline constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

inline constexpr std::string_view kDialTimeout = "i/o timeout";

std::string ProtocolError(std::string_view problem);
// A failed dial; `why` is kDialTimeout when the connect time-out ran out.
common::Error DialError(const HostPort& where, std::string_view why);

// True when the server has closed its end of the connected socket `fd` while it sat idle.
bool PeerClosed(int fd);

}  // namespace database
