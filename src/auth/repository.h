#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "common/result.h"
#include "database/mysql/db.h"

namespace auth {

// The statements on the users table. Each sees live accounts only and hands the relational
// layer's error back unchanged: wording errors for clients is the service's business.
class Repository final {
public:
    explicit Repository(database::DB& handle) : db_(handle) {}

    // The live account with this name, compared under the column's collation; "record not
    // found" when there is none.
    asio::awaitable<common::Result<User>> FindByUsername(std::string_view username);
    // The live account with this id; "record not found" when there is none.
    asio::awaitable<common::Result<User>> FindByID(std::uint64_t id);
    // Every live account, oldest first; none is an empty list.
    asio::awaitable<common::Result<std::vector<User>>> FindAll();
    // Sets the role of the live account that the id segment addresses; no match is no error.
    asio::awaitable<common::Status> UpdateRole(std::string_view id, std::string_view role);
    // Inserts the account and gives the record its new ID and times.
    asio::awaitable<common::Status> Create(User& user);
    // Marks the live account that the id segment addresses as deleted; no match is no error.
    asio::awaitable<common::Status> Delete(std::string_view id);

private:
    database::DB& db_;
};

Repository NewRepository(database::DB& db);

}  // namespace auth
