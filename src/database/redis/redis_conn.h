#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis/conn_fault.h"
#include "database/redis/redis_addr.h"
#include "database/resp/resp.h"

namespace database {

// One TCP connection to the server. Blocking socket whose kernel time-outs bound every call, so
// a command costs one send and usually one recv. After any failure the connection is broken
// and must be dropped: bytes of an unfinished reply may still be on their way.
class RedisConn final {
public:
    using Duration = std::chrono::milliseconds;

    // Connects within `connect_timeout` to the first address of `host` that answers.
    static common::Result<std::unique_ptr<RedisConn>> Dial(const HostPort& where,
                                                           Duration connect_timeout,
                                                           Duration read_timeout,
                                                           Duration write_timeout);
    ~RedisConn();
    RedisConn(const RedisConn&) = delete;
    RedisConn& operator=(const RedisConn&) = delete;

    // Writes whole commands within the write time-out.
    common::Status Send(std::string_view bytes);
    // Reads the next reply within the read time-out; pushes are skipped. An error reply is a
    // reply, not a failure.
    common::Result<RespValue> Read();
    common::Result<RespValue> Roundtrip(std::string_view command);

    bool Broken() const { return fault_.Broken(); }
    // The target's generation when this was opened.
    std::uint64_t Generation() const { return generation_; }
    void SetGeneration(std::uint64_t generation) { generation_ = generation; }
    bool Retriable() const { return fault_.Retriable(); }
    // True when the server has closed its end while the connection sat idle.
    bool PeerClosed() const { return database::PeerClosed(fd_); }
    // The socket, for a wait on it that must also watch something else. Such a wait must not
    // start while Holding(): what was read along with the last reply would wait with it.
    int NativeHandle() const { return fd_; }
    bool Holding() const { return reader_.Holding(); }

private:
    using Fault = ConnFault::Kind;

    RedisConn(int fd, Duration read_timeout, Duration write_timeout);
    common::Status recvSome(std::chrono::steady_clock::time_point deadline);
    bool& shortenedFlag(int option);
    // Before the first blocking call of a read or write: the full kernel time-out.
    bool fullTimeout(int option, Duration full);
    // Before a later call: only what is left until the deadline; false when nothing is.
    bool leftTimeout(int option, std::chrono::steady_clock::time_point deadline);

    int fd_;
    Duration read_timeout_;
    Duration write_timeout_;
    ConnFault fault_;
    std::uint64_t generation_ = 0;
    // The socket's kernel time-outs are the full ones except while a slow reply or write has
    // to finish before its deadline; these remember when they were shortened.
    bool rcv_shortened_ = false;
    bool snd_shortened_ = false;
    RespReader reader_;
};

}  // namespace database
