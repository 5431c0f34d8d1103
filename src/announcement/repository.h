#pragma once

#include <string_view>
#include <vector>

#include "announcement/announcement.h"
#include "common/result.h"
#include "database/mysql/mysql.h"

namespace announcement {

// The announcements table, live rows only.
class Repository final {
public:
    explicit Repository(database::DB& handle) : db(handle) {}

    // Newest first; rows created in the same millisecond come in the server's order.
    common::Result<std::vector<Announcement>> FindAll();
    // The live row that the `id` path segment addresses; "record not found" when none.
    common::Result<Announcement> FindByID(std::string_view id);
    // Inserts `a`, which receives its id and times.
    common::Status Create(Announcement& a);
    // Writes every field of `a` with a fresh update time.
    common::Status Save(Announcement& a);
    // Soft-deletes the row the segment addresses; addressing none is not an error.
    common::Status Delete(std::string_view id);

private:
    database::DB& db;
};

Repository NewRepository(database::DB& db);

}  // namespace announcement
