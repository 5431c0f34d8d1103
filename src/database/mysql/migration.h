#pragma once

#include <asio/awaitable.hpp>
#include <source_location>
#include <string>
#include <vector>

#include "common/result.h"
#include "database/mysql/db.h"
#include "database/mysql/record_schema.h"

namespace database {

// Brings each table, in the order given, up to its declaration: a missing table is created with
// one statement; an existing one gains missing columns and indexes, and columns that differ are
// redefined. Tables and columns are never dropped and a column that accepts NULL is never
// narrowed. Stops at the first failing statement and returns its error; what ran stays.
// `applied`, when given, receives each schema-changing statement that ran, and must outlive the
// migration.
asio::awaitable<common::Status> Migrate(
    DB& db,
    std::vector<TableDef> tables,
    std::vector<std::string>* applied = nullptr,
    std::source_location where = std::source_location::current());

}  // namespace database
