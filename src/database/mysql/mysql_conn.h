#pragma once

// One MySQL connection that never blocks its event loop: every wait on the server suspends the
// calling coroutine on the io_context that the connection belongs to.

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "database/mysql/mysql_binding.h"
#include "database/mysql/types.h"

namespace database {

// How long opening a connection may take in all: name lookup, TCP, login and SET NAMES.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

// Descriptors one open connection holds: the client library's socket and our watch of it.
inline constexpr int kDescriptorsPerConnection = 2;

// The codes after which the server has ended the session: the connection is spent.
bool IsSessionGone(unsigned code);

// Use it only from coroutines on its own io_context, one operation at a time. An operation
// whose coroutine is cancelled or destroyed halfway leaves the connection broken. A result is
// read whole before its first row is handed on, so that handing rows on never waits.
class MySQLConn final {
public:
    using Columns = std::span<const FieldType>;

    // Opens a connection (plain TCP, utf8mb4, SET NAMES), with TCP keep-alive
    // that gives up on a silent peer within about 25 s. Fails after `limit` in all.
    static asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> Connect(
        asio::io_context& io,
        MySQLOptions options,
        std::chrono::milliseconds limit = kConnectLimit);
    ~MySQLConn();
    MySQLConn(const MySQLConn&) = delete;
    MySQLConn& operator=(const MySQLConn&) = delete;

    asio::awaitable<common::Status> Ping();

    // A statement with values, as a server-side prepared statement. The statement is prepared on
    // first use and kept for the next, so a repeat costs a single execute. Rows, if any, go to
    // `on_row` read as `columns`; without `on_row` they are read and dropped.
    asio::awaitable<common::Result<conn::Outcome>> Execute(std::string_view sql,
                                                           std::span<const Value> args,
                                                           Columns columns = {},
                                                           const RowFn* on_row = nullptr);

    // A statement without values, as a plain query.
    asio::awaitable<common::Result<conn::Outcome>> Query(std::string_view sql,
                                                         Columns columns = {},
                                                         const RowFn* on_row = nullptr);

    // Execute when the statement has values, Query otherwise.
    asio::awaitable<common::Result<conn::Outcome>> Run(const Statement& st,
                                                       Columns columns = {},
                                                       const RowFn* on_row = nullptr);

    // Spent: a client error, a session the server ended, or an operation abandoned halfway.
    bool broken() const { return broken_ || busy_; }
    // The error number of the last failure; 0 for one of this layer's own.
    unsigned LastErrno() const { return last_errno_; }
    // Whether the server has said or closed nothing while the connection sat idle.
    bool LooksAlive() const;
    // The server's id of this session, as KILL takes it.
    unsigned long SessionId() const;
    std::size_t PreparedCount() const { return stmts_.size(); }

    // The loop whose poller watches it.
    asio::io_context& Loop() const { return *io_; }
    // Hands an idle connection to another loop, which uses it from then on; its session and
    // prepared statements stay. Only while no operation runs, from the thread of either loop
    // while the other does not touch it.
    void MoveTo(asio::io_context& io);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    using StmtCache = std::unordered_map<std::string, conn::StmtHandle, TextHash, std::equal_to<>>;

    explicit MySQLConn(asio::io_context& io);

    static asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> open(
        asio::io_context& io, const MySQLOptions& options, std::chrono::milliseconds limit);
    asio::awaitable<common::Status> login(const MySQLOptions& options,
                                          const std::string& address,
                                          unsigned port,
                                          std::chrono::milliseconds limit);
    asio::awaitable<common::Result<conn::Outcome>> query(std::string_view sql,
                                                         Columns columns,
                                                         const RowFn* on_row);
    asio::awaitable<common::Result<conn::Outcome>> execute(std::string_view sql,
                                                           std::span<const Value> args,
                                                           Columns columns,
                                                           const RowFn* on_row);
    asio::awaitable<common::Result<conn::Outcome>> storedRows(MYSQL_STMT* s,
                                                              Columns columns,
                                                              const RowFn* on_row);
    asio::awaitable<common::Result<MYSQL_STMT*>> prepared(std::string_view sql);
    asio::awaitable<bool> closeStatements();
    asio::awaitable<bool> forget(StmtCache::iterator entry);

    template <class Start, class Resume>
    asio::awaitable<bool> drive(Start start, Resume resume);
    asio::awaitable<int> waitFor(int status);
    asio::awaitable<asio::error_code> socketReady(asio::socket_base::wait_type type);
    asio::awaitable<asio::error_code> timerDone();
    bool watchSocket();
    void followSocket();
    void letGo();

    common::Error connFailure();
    common::Error stmtFailure(MYSQL_STMT* s);
    common::Error abandoned();
    common::Error busyError() const;

    asio::io_context* io_;
    // Watches a duplicate of the client's socket that is ours alone (see followSocket). A socket,
    // not a bare descriptor, so that a wait for a reply can skip re-arming the poller (see
    // socketReady).
    asio::generic::stream_protocol::socket sock_;
    int watched_ = -1;          // the client's descriptor that sock_ duplicates
    asio::steady_timer timer_;  // the client's own time-outs
    MysqlHandle m_;
    StmtCache stmts_;  // SQL text to its prepared statement on this session
    bool connecting_ = false;
    bool busy_ = false;
    bool broken_ = false;
    unsigned last_errno_ = 0;
};

}  // namespace database
