#pragma once

// The single-connection layer under DB: dialling, running one statement, error texts.

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "database/mysql/mysql.h"

namespace database::conn {

// Client-side errors (CR_*) leave the connection in an unknown state: it must not be reused.
bool IsClientError(unsigned code);

// "Error %d (%s): %s" for what the server said, "Error %d: %s" when no SQL state came with it.
std::string FormatError(unsigned code, const char* sqlstate, const char* message);

struct Outcome {
    std::uint64_t affected = 0;
    std::uint64_t insert_id = 0;
    std::uint64_t rows = 0;  // rows read
};

// Opens one connection: TCP, login, keep-alive, SET NAMES utf8mb4.
common::Result<MysqlHandle> Dial(const MySQLOptions& options, unsigned port);

// Runs one statement on `m`. Rows, if any, go to `on_row` read as `columns`; without `on_row` a
// result set is read and dropped. On failure `broken` says whether the connection is spent.
common::Result<Outcome> Run(MYSQL* m,
                            const Statement& st,
                            std::span<const FieldType> columns,
                            const DB::RowFn* on_row,
                            bool* broken);

// Whether an idle connection still looks usable: the server sends nothing unasked, so anything
// readable on the socket (a close, an error packet) means the server has given up on it.
bool LooksAlive(MYSQL* m);

}  // namespace database::conn
