#include "announcement/repository.h"

#include <vector>

#include "database/mysql/record.h"

namespace announcement {

common::Result<std::vector<Announcement>> Repository::FindAll() {
    return database::List<Announcement>(db_, {"created_at", true});
}

common::Result<Announcement> Repository::FindByID(std::string_view id) {
    return database::FirstByID<Announcement>(db_, id);
}

common::Status Repository::Create(Announcement& a) { return database::Insert(db_, a); }

common::Result<Announcement> Repository::Update(std::string_view id, const Changes& changes) {
    std::vector<database::Assign> values;
    if (changes.title) values.push_back({"title", *changes.title});
    if (changes.content) values.push_back({"content", *changes.content});
    return database::UpdateByID<Announcement>(db_, id, values);
}

common::Status Repository::Delete(std::string_view id) {
    return database::SoftDelete<Announcement>(db_, id);
}

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace announcement
