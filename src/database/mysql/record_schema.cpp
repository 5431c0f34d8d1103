/*
 * Turns column declarations into the SQL text that defines them and finds a declared column by
 * name, so that callers splice declared names into statements and not the strings they were
 * handed.
 */
#include "database/mysql/record_schema.h"

namespace database {

std::string ColumnDefinition(const ColumnDef& column, bool fractional_seconds) {
    std::string out(column.type);
    if (column.length > 0) out.append("(").append(std::to_string(column.length)).append(")");
    if (column.time && fractional_seconds) out += "(3)";
    if (column.auto_increment) out += " AUTO_INCREMENT";
    if (column.not_null) {
        out += " NOT NULL";
    } else if (column.time) {
        out += " NULL";
    }
    if (column.default_text) {
        out += " DEFAULT '";
        for (char c : *column.default_text) {
            // A quote inside the default is doubled so it can't close the literal early: it's
            // becomes 'it''s'.
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
        }
        out += "'";
    }
    return out;
}

std::string Quote(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

const ColumnDef* FindColumn(const TableDef& table, std::string_view name) {
    // The match is exact, and the pointer refers into the table's own column array.
    for (const ColumnDef& c : table.columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace database
