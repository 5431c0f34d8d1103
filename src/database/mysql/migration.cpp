/*
 * Compares declared tables with what information_schema reports for the current database and runs
 * the schema changes that close the gap. Migrate passes the tables, in order, through one
 * Migrator, which creates a missing table whole, or else reads its columns and indexes once,
 * settles each declared column and then adds the indexes still missing. The index list from that
 * first read is shared by the later steps, which update it as they drop or create indexes instead
 * of asking the server again. Schema changes go through `run`, which records those that succeeded,
 * and the first error ends the migration.
 */
#include "database/mysql/migration.h"

#include <algorithm>
#include <optional>

#include "common/ascii.h"

namespace database {
namespace {

// One column as the server reports it. readColumns fills it by position, so the order of the
// fields must match the order of the values it passes.
struct LiveColumn {
    std::string name;
    std::optional<std::string> default_value;  // unquoted; empty when there is none
    bool nullable = true;
    std::string data_type;
    std::optional<std::uint64_t> length;
    std::string key;  // PRI, UNI, MUL or empty
    std::string comment;
    std::optional<std::uint64_t> datetime_precision;
};

// One index as the server reports it, its columns in index order; the primary key appears here
// under the name PRIMARY.
struct LiveIndex {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

// Turns decimal text into a number, as readColumns fetches all its columns as text: "255" builds
// up as 2, 25, 255. NULL gives no value, which differs from every number when compared. The text
// must hold digits only.
std::optional<std::uint64_t> number(const Row& row, std::size_t i) {
    if (row.IsNull(i)) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : row.Text(i)) out = out * 10 + static_cast<std::uint64_t>(c - '0');
    return out;
}

// Servers write a text default quoted ('user'), some unquoted, and MariaDB writes a missing
// default on a nullable column as the word NULL; all of them compare as the bare text.
std::optional<std::string> normalizeDefault(const Row& row, std::size_t i) {
    if (row.IsNull(i) || row.Text(i) == "NULL") return std::nullopt;
    std::string_view v = row.Text(i);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one, which would make the length below wrap around.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        std::string out;
        v = v.substr(1, v.size() - 2);
        for (std::size_t k = 0; k < v.size(); ++k) {
            out.push_back(v[k]);
            // Inside a quoted default a doubled quote stands for one, so 'it''s' becomes it's: the
            // first quote is kept and the second skipped.
            if (v[k] == '\'' && k + 1 < v.size() && v[k + 1] == '\'') ++k;
        }
        return out;
    }
    return std::string(v);
}

// The type name without its attributes, to compare with data_type: "bigint unsigned" gives
// "bigint". Text without a space comes back whole.
std::string firstWord(std::string_view type) { return std::string(type.substr(0, type.find(' '))); }

// Tells whether a live column differs from its declaration in a way that MODIFY COLUMN should
// settle. A live column that accepts NULL where the declaration does not is no reason by itself,
// so existing NULLs do not stop the migration here.
bool needsRedefine(const ColumnDef& want, const LiveColumn& have, bool fractional) {
    if (!common::EqualsIgnoreCase(have.data_type, firstWord(want.type))) return true;
    // A declared length of zero means that the length is not compared. A live column without a
    // length differs from any declared one.
    if (want.length > 0 && have.length != static_cast<std::uint64_t>(want.length)) return true;
    if (want.time && fractional && have.datetime_precision != 3u) return true;
    // Checked in one direction only: a NOT NULL column is widened when the declaration accepts
    // NULL.
    if (!have.nullable && !want.not_null) return true;
    std::optional<std::string> want_default;
    if (want.default_text) want_default = std::string(*want.default_text);
    // Both sides are optional, so having no default and having an empty text as default count as
    // different.
    if (have.default_value != want_default) return true;
    return !have.comment.empty();
}

// Builds the whole table, indexes included, in one statement, so a new table needs no later step.
// Each column may end in a comma because the primary key clause always follows.
std::string createTableSQL(const TableDef& table, bool fractional) {
    std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
    for (const ColumnDef& c : table.columns) {
        sql += Quote(c.name) + " " + ColumnDefinition(c, fractional) + ",";
    }
    // The key is fixed to `id`, so every declared table needs a column of that name.
    sql += "PRIMARY KEY (`id`)";
    for (const IndexDef& ix : table.indexes) {
        sql += std::string(ix.unique ? ",UNIQUE INDEX " : ",INDEX ") + Quote(ix.name) + " (" +
               Quote(ix.column) + ")";
    }
    return sql + ")";
}

std::string createIndexSQL(const TableDef& table, const IndexDef& ix) {
    return std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(ix.name) +
           " ON " + Quote(table.name) + "(" + Quote(ix.column) + ")";
}

// Holds what all tables of one migration share. `fractional_` is read once, at construction, so
// the server traits must be settled before that. The handle, `where` and `applied` are borrowed
// and must outlive it.
class Migrator final {
public:
    Migrator(DB& db, const std::source_location& where, std::vector<std::string>* applied)
        : db_(db), where_(where), applied_(applied), fractional_(db.Server().fractional_seconds) {}

    // Brings one table up to its declaration. Columns come before the missing indexes, because an
    // index can only be created on a column that exists.
    asio::awaitable<common::Status> Table(const TableDef& table) {
        auto exists = co_await tableExists(table);
        if (!exists.ok()) co_return exists.error();
        if (!*exists) co_return co_await run(createTableSQL(table, fractional_));
        auto live = co_await readColumns(table);
        if (!live.ok()) co_return live.error();
        auto indexes = co_await readIndexes(table);
        if (!indexes.ok()) co_return indexes.error();
        for (const ColumnDef& want : table.columns) {
            auto st = co_await column(table, want, *live, *indexes);
            if (!st.ok()) co_return st;
        }
        co_return co_await createMissingIndexes(table, *indexes);
    }

private:
    // Runs one schema change. The text is taken by value so that it stays alive while Exec is
    // suspended, and it moves into `applied` only after success, so a failed statement is not
    // listed there.
    asio::awaitable<common::Status> run(std::string sql) {
        auto r = co_await db_.Exec({sql}, where_);
        if (!r.ok()) co_return r.error();
        if (applied_ != nullptr) applied_->push_back(std::move(sql));
        co_return common::Ok();
    }

    // Counts base tables only: a view of the same name makes the table look missing, and the
    // CREATE TABLE that follows is then refused by the server.
    asio::awaitable<common::Result<bool>> tableExists(const TableDef& table) {
        constexpr FieldType kCount[] = {FieldType::kUInt64};
        std::uint64_t count = 0;
        Value name(table.name);
        auto on_row = [&count](const Row& row) { count = row.UInt64(0); };
        auto r = co_await db_.Query(
            {"SELECT count(*) FROM information_schema.tables WHERE table_schema = "
             "DATABASE() AND table_name = ? AND table_type = 'BASE TABLE'",
             {&name, 1}},
            kCount, on_row, where_);
        if (!r.ok()) co_return r.error();
        co_return count > 0;
    }

    asio::awaitable<common::Result<std::vector<LiveColumn>>> readColumns(const TableDef& table) {
        static constexpr FieldType kText[8] = {FieldType::kText, FieldType::kText, FieldType::kText,
                                               FieldType::kText, FieldType::kText, FieldType::kText,
                                               FieldType::kText, FieldType::kText};
        std::string sql =
            "SELECT column_name, column_default, is_nullable, data_type, "
            "character_maximum_length, column_key, column_comment, ";
        // Servers without fractional seconds have no datetime_precision column to select. The
        // literal NULL keeps the eighth place filled, so the row layout is the same for both.
        sql += fractional_ ? "datetime_precision" : "NULL";
        sql +=
            " FROM information_schema.columns WHERE table_schema = DATABASE() AND "
            "table_name = ? ORDER BY ordinal_position";
        std::vector<LiveColumn> out;
        Value name(table.name);
        auto on_row = [&out](const Row& row) {
            out.push_back(LiveColumn{std::string(row.Text(0)), normalizeDefault(row, 1),
                                     row.Text(2) == "YES", std::string(row.Text(3)), number(row, 4),
                                     std::string(row.Text(5)), std::string(row.Text(6)),
                                     number(row, 7)});
        };
        auto r = co_await db_.Query({sql, {&name, 1}}, kText, on_row, where_);
        if (!r.ok()) co_return r.error();
        co_return out;
    }

    // The server returns one row per indexed column. Sorting by index name and then position puts
    // the rows of an index side by side, so a change of name starts a new entry: (a, x), (a, y),
    // (b, z) become a over x and y, and b over z.
    asio::awaitable<common::Result<std::vector<LiveIndex>>> readIndexes(const TableDef& table) {
        static constexpr FieldType kColumns[] = {FieldType::kText, FieldType::kText,
                                                 FieldType::kUInt64};
        std::vector<LiveIndex> out;
        Value name(table.name);
        auto on_row = [&out](const Row& row) {
            if (out.empty() || out.back().name != row.Text(0)) {
                out.push_back(LiveIndex{std::string(row.Text(0)), {}, row.UInt64(2) == 0});
            }
            out.back().columns.emplace_back(row.Text(1));
        };
        auto r =
            co_await db_.Query({"SELECT index_name, column_name, non_unique FROM "
                                "information_schema.statistics WHERE table_schema = DATABASE() AND "
                                "table_name = ? ORDER BY index_name, seq_in_index",
                                {&name, 1}},
                               kColumns, on_row, where_);
        if (!r.ok()) co_return r.error();
        co_return out;
    }

    // Adds a missing column, or redefines a differing one and then settles its unique indexes. A
    // column added here skips that last step, since createMissingIndexes later creates what is
    // declared on it.
    asio::awaitable<common::Status> column(const TableDef& table,
                                           const ColumnDef& want,
                                           const std::vector<LiveColumn>& live,
                                           std::vector<LiveIndex>& indexes) {
        auto have = std::find_if(live.begin(), live.end(), [&](const LiveColumn& c) {
            return common::EqualsIgnoreCase(c.name, want.name);
        });
        if (have == live.end()) {
            std::string sql = "ALTER TABLE " + Quote(table.name) + " ADD " + Quote(want.name) +
                              " " + ColumnDefinition(want, fractional_);
            // MySQL accepts an AUTO_INCREMENT column only if it is a key, so both must be stated
            // in the same ALTER.
            if (want.auto_increment) sql += " PRIMARY KEY";
            co_return co_await run(sql);
        }
        if (want.auto_increment) co_return common::Ok();  // the key is never redefined
        if (needsRedefine(want, *have, fractional_)) {
            auto st = co_await run("ALTER TABLE " + Quote(table.name) + " MODIFY COLUMN " +
                                   Quote(want.name) + " " + ColumnDefinition(want, fractional_));
            if (!st.ok()) co_return st;
        }
        co_return co_await reconcileUnique(table, want, have->key == "UNI", indexes);
    }

    // The first unique index declared on the column, or null, in which case reconcileUnique keeps
    // no single-column unique index on it by name.
    const IndexDef* declaredUnique(const TableDef& table, const ColumnDef& column) {
        for (const IndexDef& ix : table.indexes) {
            if (ix.unique && ix.column == column.name) return &ix;
        }
        return nullptr;
    }

    // A unique column keeps only its declared unique index: every other unique index on that
    // column alone is dropped, a constraint named uni_<table>_<column> included (the server keeps
    // unique constraints as indexes), so that uniqueness is stated once, under the declared name.
    asio::awaitable<common::Status> reconcileUnique(const TableDef& table,
                                                    const ColumnDef& column,
                                                    bool unique,
                                                    std::vector<LiveIndex>& indexes) {
        const IndexDef* declared = declaredUnique(table, column);
        // Nothing is dropped unless the server marked the column UNI; the loop then ends at once
        // and only the creation below remains.
        for (auto it = indexes.begin(); unique && it != indexes.end();) {
            // Unique indexes over several columns and the primary key are left alone. With a
            // declared ux_mail on `mail`, a live uni_users_mail on `mail` is dropped, while one
            // over `mail` and `org` stays.
            bool alone = it->unique && it->columns.size() == 1 &&
                         common::EqualsIgnoreCase(it->columns[0], column.name) &&
                         it->name != "PRIMARY";
            bool keep = declared != nullptr && common::EqualsIgnoreCase(it->name, declared->name);
            if (!alone || keep) {
                ++it;
                continue;
            }
            auto st =
                co_await run("ALTER TABLE " + Quote(table.name) + " DROP INDEX " + Quote(it->name));
            if (!st.ok()) co_return st;
            // The list must follow the server, so that hasIndex below and the steps for later
            // columns see the index as gone.
            it = indexes.erase(it);
        }
        if (declared == nullptr || hasIndex(indexes, declared->name)) co_return common::Ok();
        auto st = co_await run(createIndexSQL(table, *declared));
        // Recorded so that createMissingIndexes does not create it a second time. With its column
        // list empty, it never counts as a single-column index when later columns are settled.
        if (st.ok()) indexes.push_back(LiveIndex{std::string(declared->name), {}, true});
        co_return st;
    }

    // Goes by name alone, ignoring case: an index of that name counts as present whatever columns
    // it covers.
    static bool hasIndex(const std::vector<LiveIndex>& indexes, std::string_view name) {
        return std::any_of(indexes.begin(), indexes.end(), [&](const LiveIndex& ix) {
            return common::EqualsIgnoreCase(ix.name, name);
        });
    }

    asio::awaitable<common::Status> createMissingIndexes(const TableDef& table,
                                                         std::vector<LiveIndex>& indexes) {
        for (const IndexDef& ix : table.indexes) {
            if (hasIndex(indexes, ix.name)) continue;
            auto st = co_await run(createIndexSQL(table, ix));
            if (!st.ok()) co_return st;
            // Recorded so that a name declared twice is created once.
            indexes.push_back(LiveIndex{std::string(ix.name), {std::string(ix.column)}, ix.unique});
        }
        co_return common::Ok();
    }

    DB& db_;
    const std::source_location& where_;
    std::vector<std::string>* applied_;
    bool fractional_;
};

}  // namespace

// `tables` and `where` are taken by value so that they live in the coroutine's frame across every
// suspension; the Migrator keeps a reference to `where`. An empty list succeeds without a
// statement.
asio::awaitable<common::Status> Migrate(DB& db,
                                        std::vector<TableDef> tables,
                                        std::vector<std::string>* applied,
                                        std::source_location where) {
    Migrator migrator(db, where, applied);
    for (const TableDef& table : tables) {
        auto st = co_await migrator.Table(table);
        if (!st.ok()) co_return st;
    }
    co_return common::Ok();
}

}  // namespace database
