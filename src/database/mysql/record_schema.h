#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace database {

// One declared column. Its SQL definition is derived from these fields so that the migration
// can compare a live column with the declaration piece by piece.
struct ColumnDef {
    std::string_view name;
    std::string_view type;  // "bigint unsigned", "datetime", "varchar", "longtext", ...
    int length = 0;         // character length, for varchar
    bool time = false;      // datetime, with three fractional digits where the server keeps them
    bool not_null = false;
    std::optional<std::string_view> default_text{};  // a text default, written quoted
    bool auto_increment = false;                     // the generated primary key
    bool secret = false;                             // never shown in the statement log
};

struct IndexDef {
    std::string_view name;
    std::string_view column;
    bool unique = false;
};

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;
    std::span<const IndexDef> indexes;
};

// The four columns that every record begins with.
inline constexpr ColumnDef kIDColumn{
    .name = "id", .type = "bigint unsigned", .auto_increment = true};
inline constexpr ColumnDef kCreatedAtColumn{.name = "created_at", .type = "datetime", .time = true};
inline constexpr ColumnDef kUpdatedAtColumn{.name = "updated_at", .type = "datetime", .time = true};
inline constexpr ColumnDef kDeletedAtColumn{.name = "deleted_at", .type = "datetime", .time = true};

// The column's definition as CREATE TABLE and ALTER TABLE take it, e.g. "datetime(3) NULL".
std::string ColumnDefinition(const ColumnDef& column, bool fractional_seconds);

// "`name`", for identifiers that come from declarations, never from requests.
std::string Quote(std::string_view name);

// Looks a column up by name; null when the table declares none of that name.
const ColumnDef* FindColumn(const TableDef& table, std::string_view name);

}  // namespace database
