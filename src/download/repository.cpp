/*
 * Forwards each storage call for Info to the generic record helpers and returns their results and
 * errors unchanged.
 */
#include "download/repository.h"

#include "database/mysql/record_ops.h"

namespace download {

asio::awaitable<common::Result<Info>> Repository::GetLatest() {
    co_return co_await database::Last<Info>(db_);
}

asio::awaitable<common::Status> Repository::Save(Info& info) {
    co_return co_await database::Save(db_, info);
}

asio::awaitable<common::Result<bool>> Repository::CreateFirst(Info& info) {
    // GetLatest followed by Save would leave a gap in which another server could insert its own
    // row.
    co_return co_await database::InsertFirst(db_, info);
}

// The result keeps a reference, so `db` must outlive it.
Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace download
