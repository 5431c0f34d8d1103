/*
 * Maps announcement reads and writes onto the generic record operations over one borrowed database
 * handle, passing their results and errors back unchanged; only an edit first turns its texts into
 * column assignments.
 */
#include "announcement/repository.h"

#include <vector>

#include "database/mysql/record_ops.h"

namespace announcement {
namespace {

// Not inlined into the coroutine: there GCC 12 warns of an overflow that cannot happen.
[[gnu::noinline]] std::vector<database::Assign> assignments(const Changes& changes) {
    std::vector<database::Assign> values;
    // Presence decides, not content: a set but empty title is still assigned, and a title-only
    // edit yields one entry.
    if (changes.title) values.push_back({"title", *changes.title});
    if (changes.content) values.push_back({"content", *changes.content});
    return values;
}

}  // namespace

asio::awaitable<common::Result<std::vector<Announcement>>> Repository::FindAll() {
    co_return co_await database::List<Announcement>(db_, {"created_at", true});
}

asio::awaitable<common::Result<Announcement>> Repository::FindByID(std::string_view id) {
    co_return co_await database::FirstByID<Announcement>(db_, id);
}

asio::awaitable<common::Status> Repository::Create(Announcement& a) {
    co_return co_await database::Insert(db_, a);
}

asio::awaitable<common::Result<Announcement>> Repository::Update(std::string_view id,
                                                                 const Changes& changes) {
    // The awaitable starts only when awaited, so `changes` and the text behind `id` must live
    // until it finishes.
    std::vector<database::Assign> values = assignments(changes);
    co_return co_await database::UpdateByID<Announcement>(db_, id, values);
}

asio::awaitable<common::Status> Repository::Delete(std::string_view id) {
    co_return co_await database::SoftDelete<Announcement>(db_, id);
}

// Only a reference is kept, so `db` must outlive the repository.
Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace announcement
