#include "database/mysql/record.h"

namespace database::record_detail {
namespace {

// "`a`,`b`,..." for the columns from `first` on.
std::string columnList(const TableDef& table, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < table.columns.size(); ++i) {
        if (!out.empty()) out += ",";
        out += Quote(table.columns[i].name);
    }
    return out;
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

}  // namespace

std::string SelectSQL(const TableDef& table, std::string_view tail) {
    return "SELECT " + columnList(table, 0) + " FROM " + Quote(table.name) + " " +
           std::string(tail);
}

std::string InsertSQL(const TableDef& table, bool returning) {
    std::string sql = "INSERT INTO " + Quote(table.name) + " (" + columnList(table, 1) +
                      ") VALUES (" + placeholders(table.columns.size() - 1) + ")";
    if (returning) sql += " RETURNING `id`";
    return sql;
}

// The key is one above the highest in the table, deleted rows included, and is worked out by the
// statement itself: two such inserts that both found the table without a live row claim the same
// key, so only one of them lands, whichever server or cluster node each runs on. A loser that
// runs after the winner committed finds a live row and inserts nothing; one that collides with
// the committed key leaves it as it is. The HAVING clause is "no live row". Without RETURNING,
// LAST_INSERT_ID(key) hands the key to the insert result, which reports no explicit key itself.
std::string InsertFirstSQL(const TableDef& table, bool returning) {
    const std::string key = "COALESCE(MAX(`id`),0)+1";
    std::string sql = "INSERT INTO " + Quote(table.name) + " (" + columnList(table, 0) +
                      ") SELECT " + (returning ? key : "LAST_INSERT_ID(" + key + ")") + "," +
                      placeholders(table.columns.size() - 1) + " FROM " + Quote(table.name) +
                      " HAVING COUNT(*) = COUNT(`deleted_at`) ON DUPLICATE KEY UPDATE `id`=`id`";
    if (returning) sql += " RETURNING `id`";
    return sql;
}

std::string UpsertSQL(const TableDef& table) {
    std::string sql = "INSERT INTO " + Quote(table.name) + " (" + columnList(table, 0) +
                      ") VALUES (" + placeholders(table.columns.size()) +
                      ") ON DUPLICATE KEY UPDATE ";
    bool first = true;
    for (const ColumnDef& c : table.columns) {
        if (c.name == "id" || c.name == "created_at") continue;
        if (!first) sql += ",";
        first = false;
        sql += Quote(c.name) + "=VALUES(" + Quote(c.name) + ")";
    }
    return sql;
}

std::string UpdateSQL(const TableDef& table) {
    std::string sql = "UPDATE " + Quote(table.name) + " SET ";
    for (std::size_t i = 1; i < table.columns.size(); ++i) {
        if (i > 1) sql += ",";
        sql += Quote(table.columns[i].name) + "=?";
    }
    return sql + " " + ByColumnTail("id");
}

std::string SoftDeleteSQL(const TableDef& table) {
    return "UPDATE " + Quote(table.name) + " SET `deleted_at`=? " + ByColumnTail("id");
}

std::string UpdateColumnSQL(const TableDef& table, std::string_view column, std::string_view cond) {
    return UpdateColumnsSQL(table, {&column, 1}, cond);
}

std::string UpdateColumnsSQL(const TableDef& table,
                             std::span<const std::string_view> columns,
                             std::string_view cond) {
    std::string sql = "UPDATE " + Quote(table.name) + " SET ";
    for (std::string_view column : columns) sql += Quote(column) + "=?,";
    return sql + "`updated_at`=? " + ByColumnTail(cond);
}

std::string ByColumnTail(std::string_view column) {
    return "WHERE " + Quote(column) + " = ? AND `deleted_at` IS NULL";
}

std::string OrderTail(const OrderBy& order) {
    return "ORDER BY " + Quote(order.column) + (order.descending ? " DESC" : " ASC");
}

common::Error UnknownColumn(const TableDef& table, std::string_view column) {
    return common::MakeError("no column " + Quote(column) + " in " + Quote(table.name));
}

common::Error NoRow() { return common::NotFound("record not found"); }

}  // namespace database::record_detail
