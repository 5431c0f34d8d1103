#include "auth/repository.h"

#include "database/mysql/record.h"

namespace auth {

common::Result<User> Repository::FindByUsername(std::string_view username) {
    return database::First<User>(db_, {"username", database::Value(username)});
}

common::Result<User> Repository::FindByID(std::uint64_t id) {
    return database::First<User>(db_, {"id", database::Value(id)});
}

common::Result<std::vector<User>> Repository::FindAll() {
    return database::List<User>(db_, {"created_at", false});
}

// The id goes through the same rule as deletion: left to the server's own text-to-number
// conversion, "7abc" would reach account 7.
common::Status Repository::UpdateRole(std::string_view id, std::string_view role) {
    return database::UpdateColumnByID<User>(db_, "role", database::Value(role), id);
}

common::Status Repository::Create(User& user) { return database::Insert(db_, user); }

common::Status Repository::Delete(std::string_view id) {
    return database::SoftDelete<User>(db_, id);
}

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace auth
