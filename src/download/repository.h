#pragma once

#include "common/result.h"
#include "database/mysql/mysql.h"
#include "download/info.h"

namespace download {

// The infos table, live rows only.
class Repository final {
public:
    explicit Repository(database::DB& handle) : db_(handle) {}

    // The current information: the live row with the highest id; "record not found" when none.
    common::Result<Info> GetLatest();
    // Updates the row `info` names, or inserts it when its ID is zero (it then receives its id
    // and times).
    common::Status Save(Info& info);

private:
    database::DB& db_;
};

Repository NewRepository(database::DB& db);

}  // namespace download
