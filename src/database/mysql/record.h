#pragma once

// Typed operations on records, so that repositories never assemble SQL. A record is a plain
// struct that begins with ID, CreatedAt, UpdatedAt and DeletedAt; RecordTraits<R> ties its fields
// to the columns of its table. Every operation sees live rows only (deleted_at IS NULL), every
// write runs in a transaction of its own, and every time written is one millisecond reading.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "database/mysql/id_rule.h"
#include "database/mysql/mysql.h"
#include "database/mysql/mysql_time.h"
#include "database/mysql/record_schema.h"

namespace database {

// Specialised beside each record: `static constexpr TableDef table` and
// `static constexpr std::tuple fields`, the member pointers in the order of table.columns.
template <class R>
struct RecordTraits;

// A condition "column = value" on one declared column.
struct Where {
    std::string_view column;
    Value value;
};

// A new value for one declared column.
struct Assign {
    std::string_view column;
    Value value;
};

struct OrderBy {
    std::string_view column;
    bool descending = false;
};

namespace record_detail {

std::string SelectSQL(const TableDef& table, std::string_view tail);
std::string InsertSQL(const TableDef& table, bool returning);
std::string UpsertSQL(const TableDef& table);
std::string UpdateSQL(const TableDef& table);
std::string SoftDeleteSQL(const TableDef& table);
std::string UpdateColumnSQL(const TableDef& table, std::string_view column, std::string_view cond);
std::string UpdateColumnsSQL(const TableDef& table,
                             std::span<const std::string_view> columns,
                             std::string_view cond);
std::string ByColumnTail(std::string_view column);
std::string OrderTail(const OrderBy& order);
common::Error UnknownColumn(const TableDef& table, std::string_view column);
common::Error NoRow();

template <class T>
constexpr FieldType fieldType() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return FieldType::kUInt64;
    if constexpr (std::is_same_v<T, std::string>) return FieldType::kText;
    return FieldType::kTime;
}

inline void assign(const Row& row, std::size_t i, std::uint64_t& out) { out = row.UInt64(i); }
inline void assign(const Row& row, std::size_t i, std::string& out) { out.assign(row.Text(i)); }
inline void assign(const Row& row, std::size_t i, common::Time& out) {
    out = row.IsNull(i) ? common::Time{} : row.Timestamp(i);
}
inline void assign(const Row& row, std::size_t i, std::optional<common::Time>& out) {
    if (row.IsNull(i)) {
        out.reset();
    } else {
        out = row.Timestamp(i);
    }
}

template <class R>
using Traits = RecordTraits<R>;

template <class R>
constexpr std::size_t kColumns = std::tuple_size_v<std::remove_cv_t<decltype(Traits<R>::fields)>>;

template <class R, std::size_t... I>
constexpr auto fieldTypes(std::index_sequence<I...>) {
    return std::array<FieldType, sizeof...(I)>{fieldType<
        std::remove_cvref_t<decltype(std::declval<R&>().*std::get<I>(Traits<R>::fields))>>()...};
}

template <class R>
inline constexpr auto kFieldTypes = fieldTypes<R>(std::make_index_sequence<kColumns<R>>());

template <class R, std::size_t... I>
void fill(const Row& row, R& rec, std::index_sequence<I...>) {
    (assign(row, I, rec.*std::get<I>(Traits<R>::fields)), ...);
}

template <class R, std::size_t I>
Value valueOf(const R& rec) {
    Value v(rec.*std::get<I>(Traits<R>::fields));
    return v.MarkSecret(Traits<R>::table.columns[I].secret);
}

// The values of the columns First..N-1, then `tail`.
template <std::size_t First, class R, std::size_t... I>
auto values(const R& rec, std::index_sequence<I...>) {
    return std::array<Value, sizeof...(I)>{valueOf<R, First + I>(rec)...};
}

template <class R>
auto valuesAfterID(const R& rec) {
    return values<1>(rec, std::make_index_sequence<kColumns<R> - 1>());
}

// A text field left empty takes its column's declared default, as the stored row will.
template <class R, std::size_t... I>
void applyDefaults(R& rec, std::index_sequence<I...>) {
    auto one = [&rec](auto member, const ColumnDef& column) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(rec.*member)>, std::string>) {
            if (column.default_text && (rec.*member).empty()) rec.*member = *column.default_text;
        }
    };
    (one(std::get<I>(Traits<R>::fields), Traits<R>::table.columns[I]), ...);
}

template <class R>
void applyDefaults(R& rec) {
    applyDefaults(rec, std::make_index_sequence<kColumns<R>>());
}

// Reads one row through `q`, the handle or an open transaction.
template <class R, class Q>
common::Result<R> readOne(Q& q, const Statement& st, const std::source_location& where) {
    R out;
    auto on_row = [&out](const Row& row) {
        fill(row, out, std::make_index_sequence<kColumns<R>>());
    };
    auto r = q.Query(st, kFieldTypes<R>, on_row, where, true);
    if (!r.ok()) return r.error();
    return out;
}

template <class R>
const std::string& byIDSQL() {
    static const std::string kSQL =
        SelectSQL(Traits<R>::table, ByColumnTail("id") + " ORDER BY `id` LIMIT 1");
    return kSQL;
}

template <class R>
constexpr void checkLayout() {
    static_assert(kColumns<R> == Traits<R>::table.columns.size());
    static_assert(std::get<0>(Traits<R>::fields) == &R::id);
    static_assert(std::get<1>(Traits<R>::fields) == &R::created_at);
    static_assert(std::get<2>(Traits<R>::fields) == &R::updated_at);
    static_assert(std::get<3>(Traits<R>::fields) == &R::deleted_at);
}

}  // namespace record_detail

// Inserts `rec`; zero creation and update times take the same reading, and the key the server
// assigned is put into rec.id.
template <class R>
common::Status Insert(DB& db,
                      R& rec,
                      const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    checkLayout<R>();
    static const std::string kPlain = InsertSQL(Traits<R>::table, false);
    static const std::string kReturning = InsertSQL(Traits<R>::table, true);
    common::Time now = Now();
    if (IsZero(rec.created_at)) rec.created_at = now;
    if (IsZero(rec.updated_at)) rec.updated_at = now;
    applyDefaults(rec);
    auto args = valuesAfterID(rec);
    bool returning = db.Server().returning;
    auto r = db.Write({returning ? kReturning : kPlain, args}, where, returning);
    if (!r.ok()) return r.error();
    rec.id = r->id;
    return common::Ok();
}

// Writes every column of the live row rec.id with a fresh update time. When that changes no row,
// the record goes in with its own key, overwriting (and so reviving) a row that holds the key.
template <class R>
common::Status Save(DB& db,
                    R& rec,
                    const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    if (rec.id == 0) return Insert(db, rec, where);
    static const std::string kUpdate = UpdateSQL(Traits<R>::table);
    static const std::string kUpsert = UpsertSQL(Traits<R>::table);
    rec.updated_at = Now();
    auto cols = valuesAfterID(rec);
    std::array<Value, kColumns<R>> args;
    std::copy(cols.begin(), cols.end(), args.begin());
    args.back() = Value(rec.id);
    auto r = db.Write({kUpdate, args}, where);
    if (!r.ok()) return r.error();
    if (r->affected > 0) return common::Ok();
    if (IsZero(rec.created_at)) rec.created_at = rec.updated_at;
    applyDefaults(rec);
    auto all = values<0>(rec, std::make_index_sequence<kColumns<R>>());
    auto u = db.Write({kUpsert, all}, where);
    if (!u.ok()) return u.error();
    return common::Ok();
}

// The live row with the lowest id where `cond` holds; "record not found" when there is none.
template <class R>
common::Result<R> First(DB& db,
                        const Where& cond,
                        const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    const ColumnDef* column = FindColumn(Traits<R>::table, cond.column);
    if (column == nullptr) return UnknownColumn(Traits<R>::table, cond.column);
    std::string sql =
        SelectSQL(Traits<R>::table, ByColumnTail(column->name) + " ORDER BY `id` LIMIT 1");
    Value arg = cond.value;
    arg.MarkSecret(column->secret || arg.secret());
    return readOne<R>(db, {sql, {&arg, 1}}, where);
}

// The live row that an `id` path segment addresses (see ParseIDSegment).
template <class R>
common::Result<R> FirstByID(DB& db,
                            std::string_view id_segment,
                            const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return NoRow();
    Value arg(*id);
    return readOne<R>(db, {byIDSQL<R>(), {&arg, 1}}, where);
}

// The live row with the highest id; "record not found" when there is none.
template <class R>
common::Result<R> Last(DB& db,
                       const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    static const std::string kSQL =
        SelectSQL(Traits<R>::table, "WHERE `deleted_at` IS NULL ORDER BY `id` DESC LIMIT 1");
    return readOne<R>(db, {kSQL}, where);
}

// Every live row in the given order, with no further sort key; none is an empty list.
template <class R>
common::Result<std::vector<R>> List(
    DB& db,
    const OrderBy& order,
    const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    if (FindColumn(Traits<R>::table, order.column) == nullptr) {
        return UnknownColumn(Traits<R>::table, order.column);
    }
    std::string sql = SelectSQL(Traits<R>::table, "WHERE `deleted_at` IS NULL " + OrderTail(order));
    std::vector<R> out;
    auto on_row = [&out](const Row& row) {
        fill(row, out.emplace_back(), std::make_index_sequence<kColumns<R>>());
    };
    auto r = db.Query({sql}, kFieldTypes<R>, on_row, where);
    if (!r.ok()) return r.error();
    return out;
}

// Marks the live row that an `id` segment addresses as deleted; nothing else changes. Matching
// no row, or a segment that addresses none, is not an error.
template <class R>
common::Status SoftDelete(DB& db,
                          std::string_view id_segment,
                          const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    static const std::string kSQL = SoftDeleteSQL(Traits<R>::table);
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return common::Ok();
    std::array<Value, 2> args{Value(Now()), Value(*id)};
    auto r = db.Write({kSQL, args}, where);
    if (!r.ok()) return r.error();
    return common::Ok();
}

// Sets one column, and updated_at, on the live rows where `cond` holds. No match is no error.
template <class R>
common::Status UpdateColumn(DB& db,
                            std::string_view column,
                            const Value& value,
                            const Where& cond,
                            const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    const ColumnDef* target = FindColumn(Traits<R>::table, column);
    if (target == nullptr) return UnknownColumn(Traits<R>::table, column);
    const ColumnDef* by = FindColumn(Traits<R>::table, cond.column);
    if (by == nullptr) return UnknownColumn(Traits<R>::table, cond.column);
    std::string sql = UpdateColumnSQL(Traits<R>::table, target->name, by->name);
    std::array<Value, 3> args{value, Value(Now()), cond.value};
    args[0].MarkSecret(target->secret || value.secret());
    args[2].MarkSecret(by->secret || cond.value.secret());
    auto r = db.Write({sql, args}, where);
    if (!r.ok()) return r.error();
    return common::Ok();
}

// Sets the given columns, and updated_at, on the live row that an `id` segment addresses and
// reads that row back in the same transaction: the result is the row as this write left it.
// "record not found" when no live row has the key, so a deleted row stays deleted.
template <class R>
common::Result<R> UpdateByID(DB& db,
                             std::string_view id_segment,
                             std::span<const Assign> values,
                             const std::source_location& where = std::source_location::current()) {
    using namespace record_detail;
    std::vector<std::string_view> columns;
    std::vector<Value> args;
    for (const Assign& a : values) {
        const ColumnDef* column = FindColumn(Traits<R>::table, a.column);
        if (column == nullptr) return UnknownColumn(Traits<R>::table, a.column);
        columns.push_back(column->name);
        args.emplace_back(a.value).MarkSecret(column->secret || a.value.secret());
    }
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return NoRow();
    args.emplace_back(Now());
    args.emplace_back(*id);
    const std::string sql = UpdateColumnsSQL(Traits<R>::table, columns, "id");
    Value key(*id);
    R out;
    auto body = [&](DB::Tx& tx) -> common::Status {
        if (auto w = tx.Write({sql, args}, where); !w.ok()) return w.error();
        // The read, not the count of changed rows, tells whether the row was there: the server
        // counts a matched row whose values all stayed the same (two identical writes within one
        // millisecond) as unchanged. The write holds the row's lock until COMMIT, so the read
        // sees the row exactly as the write left it.
        auto back = readOne<R>(tx, {byIDSQL<R>(), {&key, 1}}, where);
        if (!back.ok()) return std::move(back).error();
        out = std::move(*back);
        return common::Ok();
    };
    if (auto done = db.InTransaction(body, where); !done.ok()) return std::move(done).error();
    return out;
}

// UpdateColumn on the live row that an `id` segment addresses; a segment that addresses no row
// changes nothing.
template <class R>
common::Status UpdateColumnByID(
    DB& db,
    std::string_view column,
    const Value& value,
    std::string_view id_segment,
    const std::source_location& where = std::source_location::current()) {
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) {
        if (FindColumn(RecordTraits<R>::table, column) == nullptr) {
            return record_detail::UnknownColumn(RecordTraits<R>::table, column);
        }
        return common::Ok();
    }
    return UpdateColumn<R>(db, column, value, Where{"id", Value(*id)}, where);
}

}  // namespace database
