#include "auth/repository.h"

#include "database/mysql/record_ops.h"

namespace auth {

asio::awaitable<common::Result<User>> Repository::FindByUsername(std::string_view username) {
    co_return co_await database::First<User>(db_, {"username", database::Value(username)});
}

asio::awaitable<common::Result<User>> Repository::FindByID(std::uint64_t id) {
    co_return co_await database::First<User>(db_, {"id", database::Value(id)});
}

// The false selects ascending order.
asio::awaitable<common::Result<std::vector<User>>> Repository::FindAll() {
    co_return co_await database::List<User>(db_, {"created_at", false});
}

// The id goes through the same rule as deletion: left to the server's own text-to-number
// conversion, "7abc" would reach account 7.
asio::awaitable<common::Status> Repository::UpdateRole(std::string_view id, std::string_view role) {
    co_return co_await database::UpdateColumnByID<User>(db_, "role", database::Value(role), id);
}

asio::awaitable<common::Status> Repository::Create(User& user) {
    co_return co_await database::Insert(db_, user);
}

// The row remains, and with it its entry in the unique username index, so the name of a deleted
// account cannot be inserted again.
asio::awaitable<common::Status> Repository::Delete(std::string_view id) {
    co_return co_await database::SoftDelete<User>(db_, id);
}

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace auth
