#pragma once

// Records and the statements their operations send (record_ops.h runs them), so that
// repositories never assemble SQL. A record is a plain struct that begins with ID, CreatedAt,
// UpdatedAt and DeletedAt; RecordTraits<R> ties its fields to the columns of its table. Every
// statement sees live rows only (deleted_at IS NULL), and every time written is one millisecond
// reading.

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
#include "database/mysql/mysql_time.h"
#include "database/mysql/record_schema.h"
#include "database/mysql/types.h"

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
std::string InsertFirstSQL(const TableDef& table, bool returning);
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

// Fills `out` from the one row of a lookup.
template <class R>
auto rowInto(R& out) {
    return [&out](const Row& row) { fill(row, out, std::make_index_sequence<kColumns<R>>()); };
}

// Appends a record for every row of a listing.
template <class R>
auto rowsInto(std::vector<R>& out) {
    return [&out](const Row& row) {
        fill(row, out.emplace_back(), std::make_index_sequence<kColumns<R>>());
    };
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

// What each operation sends, worked out apart from sending it. Values borrow the record's texts
// and the SQL of the plan that holds them.

template <class R>
struct InsertPlan {
    std::string_view sql;
    bool returning;
    std::array<Value, kColumns<R> - 1> args;
    Statement statement() const { return {sql, args}; }
};

// Zero creation and update times take the same reading; empty texts their column's default.
template <class R>
InsertPlan<R> planInsert(R& rec, const ServerTraits& server) {
    checkLayout<R>();
    static const std::string kPlain = InsertSQL(Traits<R>::table, false);
    static const std::string kReturning = InsertSQL(Traits<R>::table, true);
    common::Time now = Now();
    if (IsZero(rec.created_at)) rec.created_at = now;
    if (IsZero(rec.updated_at)) rec.updated_at = now;
    applyDefaults(rec);
    return {server.returning ? kReturning : kPlain, server.returning, valuesAfterID(rec)};
}

// As planInsert, for the insert that lands only while the table has no live row.
template <class R>
InsertPlan<R> planInsertFirst(R& rec, const ServerTraits& server) {
    static const std::string kPlain = InsertFirstSQL(Traits<R>::table, false);
    static const std::string kReturning = InsertFirstSQL(Traits<R>::table, true);
    InsertPlan<R> plan = planInsert(rec, server);
    plan.sql = server.returning ? kReturning : kPlain;
    return plan;
}

// A statement with a value for every column.
template <class R>
struct RowPlan {
    std::string_view sql;
    std::array<Value, kColumns<R>> args;
    Statement statement() const { return {sql, args}; }
};

// The update of every column of the live row rec.id, with a fresh update time.
template <class R>
RowPlan<R> planSave(R& rec) {
    static const std::string kSQL = UpdateSQL(Traits<R>::table);
    rec.updated_at = Now();
    auto cols = valuesAfterID(rec);
    RowPlan<R> plan{kSQL, {}};
    std::copy(cols.begin(), cols.end(), plan.args.begin());
    plan.args.back() = Value(rec.id);
    return plan;
}

// When the update found no live row: the record goes in with its own key.
template <class R>
RowPlan<R> planUpsert(R& rec) {
    static const std::string kSQL = UpsertSQL(Traits<R>::table);
    if (IsZero(rec.created_at)) rec.created_at = rec.updated_at;
    applyDefaults(rec);
    return {kSQL, values<0>(rec, std::make_index_sequence<kColumns<R>>())};
}

// A read by one value, of SQL made for the call or kept for every call.
struct Lookup {
    std::string built;
    const std::string* kept = nullptr;
    Value arg;
    Statement statement() const { return {kept != nullptr ? *kept : built, {&arg, 1}}; }
};

template <class R>
common::Result<Lookup> planFirst(const Where& cond) {
    const ColumnDef* column = FindColumn(Traits<R>::table, cond.column);
    if (column == nullptr) return UnknownColumn(Traits<R>::table, cond.column);
    Lookup plan{SelectSQL(Traits<R>::table, ByColumnTail(column->name) + " ORDER BY `id` LIMIT 1"),
                nullptr, cond.value};
    plan.arg.MarkSecret(column->secret || cond.value.secret());
    return plan;
}

// The key of the row an `id` segment addresses; not found when it addresses none.
template <class R>
common::Result<Lookup> planFirstByID(std::string_view id_segment) {
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return NoRow();
    return Lookup{{}, &byIDSQL<R>(), Value(*id)};
}

template <class R>
const std::string& lastSQL() {
    static const std::string kSQL =
        SelectSQL(Traits<R>::table, "WHERE `deleted_at` IS NULL ORDER BY `id` DESC LIMIT 1");
    return kSQL;
}

template <class R>
common::Result<std::string> planList(const OrderBy& order) {
    if (FindColumn(Traits<R>::table, order.column) == nullptr) {
        return UnknownColumn(Traits<R>::table, order.column);
    }
    return SelectSQL(Traits<R>::table, "WHERE `deleted_at` IS NULL " + OrderTail(order));
}

template <class R>
struct SoftDeletePlan {
    std::array<Value, 2> args;
    Statement statement() const {
        static const std::string kSQL = SoftDeleteSQL(Traits<R>::table);
        return {kSQL, args};
    }
};

// Nothing to do when the segment addresses no row.
template <class R>
std::optional<SoftDeletePlan<R>> planSoftDelete(std::string_view id_segment) {
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return std::nullopt;
    return SoftDeletePlan<R>{{Value(Now()), Value(*id)}};
}

struct ColumnUpdate {
    std::string sql;
    std::array<Value, 3> args;
    Statement statement() const { return {sql, args}; }
};

template <class R>
common::Result<ColumnUpdate> planUpdateColumn(std::string_view column,
                                              const Value& value,
                                              const Where& cond) {
    const ColumnDef* target = FindColumn(Traits<R>::table, column);
    if (target == nullptr) return UnknownColumn(Traits<R>::table, column);
    const ColumnDef* by = FindColumn(Traits<R>::table, cond.column);
    if (by == nullptr) return UnknownColumn(Traits<R>::table, cond.column);
    ColumnUpdate plan{UpdateColumnSQL(Traits<R>::table, target->name, by->name),
                      {value, Value(Now()), cond.value}};
    plan.args[0].MarkSecret(target->secret || value.secret());
    plan.args[2].MarkSecret(by->secret || cond.value.secret());
    return plan;
}

// The condition on the row an `id` segment addresses; none when it addresses no row, which
// changes nothing, but an unknown column is an error all the same.
template <class R>
common::Result<std::optional<Where>> planColumnByID(std::string_view column,
                                                    std::string_view id_segment) {
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (id) return std::optional<Where>(Where{"id", Value(*id)});
    if (FindColumn(Traits<R>::table, column) == nullptr) {
        return UnknownColumn(Traits<R>::table, column);
    }
    return std::optional<Where>();
}

struct ByIDUpdate {
    std::string sql;
    std::vector<Value> args;
    Lookup read_back;
    Statement statement() const { return {sql, args}; }
};

template <class R>
common::Result<ByIDUpdate> planUpdateByID(std::string_view id_segment,
                                          std::span<const Assign> values) {
    std::vector<std::string_view> columns;
    ByIDUpdate plan;
    for (const Assign& a : values) {
        const ColumnDef* column = FindColumn(Traits<R>::table, a.column);
        if (column == nullptr) return UnknownColumn(Traits<R>::table, a.column);
        columns.push_back(column->name);
        plan.args.emplace_back(a.value).MarkSecret(column->secret || a.value.secret());
    }
    std::optional<std::uint64_t> id = ParseIDSegment(id_segment);
    if (!id) return NoRow();
    plan.args.emplace_back(Now());
    plan.args.emplace_back(*id);
    plan.sql = UpdateColumnsSQL(Traits<R>::table, columns, "id");
    plan.read_back = Lookup{{}, &byIDSQL<R>(), Value(*id)};
    return plan;
}

}  // namespace record_detail

}  // namespace database
