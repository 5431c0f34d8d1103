#pragma once

// The single-connection layer under DB: dialling and running one statement, blocking.

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "database/mysql/mysql_binding.h"
#include "database/mysql/types.h"

namespace database::conn {

// The error of a client handle that could not be made, as the client library words it.
common::Error OutOfMemory();

// Opens one connection: TCP, login, keep-alive, SET NAMES utf8mb4.
common::Result<MysqlHandle> Dial(const MySQLOptions& options, unsigned port);

// Runs one statement on `m`. Rows, if any, go to `on_row` read as `columns`; without `on_row` a
// result set is read and dropped. On failure `broken` says whether the connection is spent.
common::Result<Outcome> Run(MYSQL* m,
                            const Statement& st,
                            std::span<const FieldType> columns,
                            const RowFn* on_row,
                            bool* broken);

// Whether an idle connection still looks usable: the server sends nothing unasked, so anything
// readable on the socket (a close, an error packet) means the server has given up on it.
bool LooksAlive(MYSQL* m);

}  // namespace database::conn
