#pragma once

// The words both relational handles speak in: where to connect, what a statement is, how a row
// is read, and what a write and the server's version say.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/time.h"
#include "database/mysql/mysql_value.h"

struct st_mysql;

namespace database {

// Owns one client connection; closing it ends the session on the server.
struct MysqlCloser {
    void operator()(st_mysql* m) const;
};
using MysqlHandle = std::unique_ptr<st_mysql, MysqlCloser>;

// Where and as whom to connect; the five values reach the client library as they are.
struct MySQLOptions {
    std::string user;
    std::string password;  // empty: none
    std::string host;
    std::string port;      // decimal text, as the settings hold it
    std::string database;  // empty: none selected
};

// What a result column is read as.
enum class FieldType : std::uint8_t { kUInt64, kTime, kText };

// One fetched row; valid only inside the callback that receives it.
class Row final {
public:
    struct Cell {
        bool null = true;
        std::uint64_t number = 0;
        common::Time time{};
        std::string_view text;
    };

    explicit Row(std::span<const Cell> cells) : cells_(cells) {}

    std::size_t size() const { return cells_.size(); }
    bool IsNull(std::size_t i) const { return cells_[i].null; }
    std::uint64_t UInt64(std::size_t i) const { return cells_[i].number; }
    common::Time Timestamp(std::size_t i) const { return cells_[i].time; }
    std::string_view Text(std::size_t i) const { return cells_[i].text; }

private:
    std::span<const Cell> cells_;
};

struct Statement {
    std::string_view sql;  // "?" for every value
    std::span<const Value> args = {};
};

struct WriteResult {
    std::uint64_t affected = 0;
    std::uint64_t id = 0;       // the key the server generated, if any
    std::uint64_t matched = 0;  // rows an UPDATE found, changed or not; else `affected`
};

// What the server's version text tells about the statements it takes.
struct ServerTraits {
    bool fractional_seconds = true;  // DATETIME(3) is kept
    bool returning = false;          // INSERT ... RETURNING
};
ServerTraits TraitsOfVersion(std::string_view version);

// Receives the rows of a read, one at a time.
using RowFn = common::FunctionRef<void(const Row&)>;
// Plans the statement that follows an update that changed no row.
using Otherwise = common::FunctionRef<Statement()>;

}  // namespace database
