#pragma once

// Typed operations on records over DB, as coroutines, each sending what record.h plans for
// it. Every operation sees live rows only, and every write runs in a transaction of its own.
// Small arguments are taken by value, so an operation may be awaited after the call that made it;
// the record, the assignments and the handle must live until it ends.

#include <asio/awaitable.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "database/mysql/db.h"
#include "database/mysql/record.h"

namespace database {
namespace record_detail {

template <class R, class Q>
asio::awaitable<common::Result<R>> readOne(Q& q,
                                           const Statement& st,
                                           const std::source_location& where) {
    // Here, not in the handle, no row at all is a lookup's failure; the statement log reports it.
    static const common::Error kNoRow = NoRow();
    R out;
    auto on_row = rowInto(out);
    auto r = co_await q.Query(st, kFieldTypes<R>, on_row, where, &kNoRow);
    if (!r.ok()) co_return std::move(r).error();
    co_return out;
}

}  // namespace record_detail

// Inserts `rec`; zero creation and update times take the same reading, and the key the server
// assigned is put into rec.id.
template <class R>
asio::awaitable<common::Status> Insert(
    DB& db, R& rec, std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planInsert(rec, db.Server());
    auto r = co_await db.Write(plan.statement(), where, plan.returning);
    if (!r.ok()) co_return std::move(r).error();
    rec.id = r->id;
    co_return common::Ok();
}

// Inserts `rec` as Insert does, but only while the table holds no live row, under the key one
// above the highest in the table; of several such inserts that run at the same time, on one
// server or on several nodes of a cluster, at most one lands. False, with nothing written and
// rec.id left alone, when a live row was there or another insert took the key first.
template <class R>
asio::awaitable<common::Result<bool>> InsertFirst(
    DB& db, R& rec, std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planInsertFirst(rec, db.Server());
    auto r = co_await db.Write(plan.statement(), where, plan.returning);
    if (!r.ok()) co_return std::move(r).error();
    // Without CLIENT_FOUND_ROWS, the no-op update of a taken key counts as no row changed.
    if (r->affected == 0) co_return false;
    rec.id = r->id;
    co_return true;
}

// Writes every column of the live row rec.id with a fresh update time. When that finds no live
// row, the record goes in with its own key, overwriting (and so reviving) a row that holds the
// key. A live row found but left as it was (an identical save within the same millisecond)
// already holds the record, so nothing follows.
template <class R>
asio::awaitable<common::Status> Save(DB& db,
                                     R& rec,
                                     std::source_location where = std::source_location::current()) {
    if (rec.id == 0) co_return co_await Insert(db, rec, where);
    auto update = record_detail::planSave(rec);
    std::optional<record_detail::RowPlan<R>> upsert;
    auto otherwise = [&] { return upsert.emplace(record_detail::planUpsert(rec)).statement(); };
    co_return co_await db.UpdateOr(update.statement(), otherwise, where);
}

// The live row with the lowest id where `cond` holds; "record not found" when there is none.
template <class R>
asio::awaitable<common::Result<R>> First(
    DB& db, Where cond, std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planFirst<R>(cond);
    if (!plan.ok()) co_return std::move(plan).error();
    co_return co_await record_detail::readOne<R>(db, plan->statement(), where);
}

// The live row that an `id` path segment addresses (see ParseIDSegment).
template <class R>
asio::awaitable<common::Result<R>> FirstByID(
    DB& db,
    std::string_view id_segment,
    std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planFirstByID<R>(id_segment);
    if (!plan.ok()) co_return std::move(plan).error();
    co_return co_await record_detail::readOne<R>(db, plan->statement(), where);
}

// The live row with the highest id; "record not found" when there is none.
template <class R>
asio::awaitable<common::Result<R>> Last(
    DB& db, std::source_location where = std::source_location::current()) {
    Statement st{record_detail::lastSQL<R>()};
    co_return co_await record_detail::readOne<R>(db, st, where);
}

// Every live row in the given order, with no further sort key; none is an empty list.
template <class R>
asio::awaitable<common::Result<std::vector<R>>> List(
    DB& db, OrderBy order, std::source_location where = std::source_location::current()) {
    auto sql = record_detail::planList<R>(order);
    if (!sql.ok()) co_return std::move(sql).error();
    std::vector<R> out;
    auto on_row = record_detail::rowsInto(out);
    Statement st{*sql};
    auto r = co_await db.Query(st, record_detail::kFieldTypes<R>, on_row, where);
    if (!r.ok()) co_return std::move(r).error();
    co_return out;
}

// Marks the live row that an `id` segment addresses as deleted; nothing else changes. Matching
// no row, or a segment that addresses none, is not an error.
template <class R>
asio::awaitable<common::Status> SoftDelete(
    DB& db,
    std::string_view id_segment,
    std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planSoftDelete<R>(id_segment);
    if (!plan) co_return common::Ok();
    auto r = co_await db.Write(plan->statement(), where);
    if (!r.ok()) co_return std::move(r).error();
    co_return common::Ok();
}

// Sets one column, and updated_at, on the live rows where `cond` holds. No match is no error.
template <class R>
asio::awaitable<common::Status> UpdateColumn(
    DB& db,
    std::string_view column,
    Value value,
    Where cond,
    std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planUpdateColumn<R>(column, value, cond);
    if (!plan.ok()) co_return std::move(plan).error();
    auto r = co_await db.Write(plan->statement(), where);
    if (!r.ok()) co_return std::move(r).error();
    co_return common::Ok();
}

// Sets the given columns, and updated_at, on the live row that an `id` segment addresses and
// reads that row back in the same transaction: the result is the row as this write left it.
// "record not found" when no live row has the key, so a deleted row stays deleted.
template <class R>
asio::awaitable<common::Result<R>> UpdateByID(
    DB& db,
    std::string_view id_segment,
    std::span<const Assign> values,
    std::source_location where = std::source_location::current()) {
    auto plan = record_detail::planUpdateByID<R>(id_segment, values);
    if (!plan.ok()) co_return std::move(plan).error();
    R out;
    auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
        auto w = co_await tx.Write(plan->statement(), where);
        if (!w.ok()) co_return std::move(w).error();
        // See UpdateByID: the read, not the count of changed rows, tells whether the row was there.
        auto back = co_await record_detail::readOne<R>(tx, plan->read_back.statement(), where);
        if (!back.ok()) co_return std::move(back).error();
        out = std::move(*back);
        co_return common::Ok();
    };
    auto done = co_await db.InTransaction(body, where);
    if (!done.ok()) co_return std::move(done).error();
    co_return out;
}

// UpdateColumn on the live row that an `id` segment addresses; a segment that addresses no row
// changes nothing.
template <class R>
asio::awaitable<common::Status> UpdateColumnByID(
    DB& db,
    std::string_view column,
    Value value,
    std::string_view id_segment,
    std::source_location where = std::source_location::current()) {
    auto cond = record_detail::planColumnByID<R>(column, id_segment);
    if (!cond.ok()) co_return std::move(cond).error();
    if (!*cond) co_return common::Ok();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked just above
    co_return co_await UpdateColumn<R>(db, column, value, **cond, where);
}

}  // namespace database
