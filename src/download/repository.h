#pragma once

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "database/mysql/db.h"
#include "download/info.h"

namespace download {

// The infos table, live rows only.
class Repository final {
public:
    explicit Repository(database::DB& handle) : db_(handle) {}

    // The current information: the live row with the highest id; "record not found" when none.
    asio::awaitable<common::Result<Info>> GetLatest();
    // Updates the row `info` names, or inserts it when its ID is zero (it then receives its id
    // and times).
    asio::awaitable<common::Status> Save(Info& info);
    // Inserts `info` as the first live row (it then receives its id and times); false, with
    // nothing written, when a live row exists by now, another server's perhaps.
    asio::awaitable<common::Result<bool>> CreateFirst(Info& info);

private:
    database::DB& db_;
};

Repository NewRepository(database::DB& db);

}  // namespace download
