#pragma once

// The client library as the connection uses it: client options, binding values, reading rows,
// error texts. Nothing here waits on the network, except where a caller hands in a result that
// is still being read from the server.

#include <mysql.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/mysql/types.h"

namespace database::conn {

struct Outcome {
    std::uint64_t affected = 0;
    std::uint64_t insert_id = 0;
    std::uint64_t rows = 0;     // rows read
    std::uint64_t matched = 0;  // rows an UPDATE found, changed or not; else `affected`
};

// The rows an UPDATE found, from the summary the server sends with it ("Rows matched: 1
// Changed: 0 Warnings: 0", in the server's language): its first number, when the summary holds
// the three numbers of an UPDATE and the second is the `affected` count. Otherwise `affected`.
std::uint64_t RowsMatched(const char* info, std::uint64_t affected);

struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// The error of a client handle that could not be made, as the client library words it.
common::Error OutOfMemory();

// Whether an idle connection still looks usable: the server sends nothing unasked, so anything
// readable on the socket (a close, an error packet) means the server has given up on it.
bool LooksAlive(MYSQL* m);

// Client-side errors (CR_*) leave the connection in an unknown state: it must not be reused.
bool IsClientError(unsigned code);

// "Error %d (%s): %s" for what the server said, "Error %d: %s" when no SQL state came with it.
std::string FormatError(unsigned code, const char* sqlstate, const char* message);

// What kind of failure a FormatError text tells of, for counting: "connection" (the client's
// own errors: no connection, or one lost), "deadlock", "lock_timeout", "duplicate" or "server";
// empty for a text that is not one (a caller's own judgement such as "record not found").
std::string_view ErrorKind(std::string_view message);

// The port as the settings hold it: decimal text, 1 to 65535.
common::Result<unsigned> ParsePort(const std::string& text);

// Readies the client library once per process; mysql_init alone is not safe across threads.
void InitLibrary();

// What every connection is opened with: plain TCP, utf8mb4, 64 MiB packets, no local files.
void SetOptions(MYSQL* m);

// The error of the last call on `m` or `s`; a client error also marks the connection `broken`.
common::Error ConnError(MYSQL* m, bool* broken);
common::Error StmtError(MYSQL_STMT* s, bool* broken);
// The number behind StmtError's text.
unsigned StmtErrno(MYSQL_STMT* s);

// Per-statement storage: inline for the usual handful of values, on the heap beyond that, so
// that a lookup costs no allocation of its own.
template <class T, std::size_t N = 10>
class Scratch final {
public:
    explicit Scratch(std::size_t n) : size_(n) {
        if (n > N) heap_.resize(n);
    }
    T* data() { return size_ > N ? heap_.data() : inline_.data(); }
    const T* data() const { return size_ > N ? heap_.data() : inline_.data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    std::span<const T> span() { return {data(), size_}; }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t size_;
};

// The values of one execution, bound for the client, which reads them through pointers until
// the execution is over.
class ParamBinds final {
public:
    explicit ParamBinds(std::span<const Value> args);
    ParamBinds(const ParamBinds&) = delete;
    ParamBinds& operator=(const ParamBinds&) = delete;

    MYSQL_BIND* data() { return binds_.data(); }

private:
    struct Slot {
        MYSQL_TIME time{};
        signed char tiny = 0;
    };

    Scratch<MYSQL_BIND> binds_;
    Scratch<Slot> slots_;
};

// The statement takes as many values as were given.
common::Status CheckParamCount(MYSQL_STMT* s, std::size_t given);

// Hands every row of a plain query's result to `on_row`, read as `columns`. With a stored result
// nothing here touches the network.
common::Result<Outcome> ReadPlainRows(MYSQL* m,
                                      MYSQL_RES* res,
                                      std::span<const FieldType> columns,
                                      const RowFn& on_row,
                                      bool* broken);

// The same for an executed prepared statement.
common::Result<Outcome> ReadPreparedRows(MYSQL_STMT* s,
                                         std::span<const FieldType> columns,
                                         const RowFn& on_row,
                                         bool* broken);

// Fails when a result does not have the columns the caller reads.
common::Status CheckColumns(std::size_t got, std::span<const FieldType> want);

}  // namespace database::conn
