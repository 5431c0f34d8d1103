#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announcement/announcement.h"
#include "common/result.h"
#include "database/mysql/db.h"

namespace announcement {

// The texts an edit replaces; one left unset keeps what is stored.
struct Changes {
    std::optional<std::string> title;
    std::optional<std::string> content;
};

// The announcements table, live rows only.
class Repository final {
public:
    explicit Repository(database::DB& handle) : db_(handle) {}

    // Newest first; rows created in the same millisecond come in the server's order.
    asio::awaitable<common::Result<std::vector<Announcement>>> FindAll();
    // The live row that the `id` path segment addresses; "record not found" when none.
    asio::awaitable<common::Result<Announcement>> FindByID(std::string_view id);
    // Inserts `a`, which receives its id and times.
    asio::awaitable<common::Status> Create(Announcement& a);
    // Writes the texts that `changes` holds, and a fresh update time, to the live row the
    // segment addresses and answers that row as stored afterwards; "record not found" when
    // there is no live row. Nothing else is written, so concurrent edits keep each other's texts.
    asio::awaitable<common::Result<Announcement>> Update(std::string_view id,
                                                         const Changes& changes);
    // Soft-deletes the row the segment addresses; addressing none is not an error.
    asio::awaitable<common::Status> Delete(std::string_view id);

private:
    database::DB& db_;
};

Repository NewRepository(database::DB& db);

}  // namespace announcement
