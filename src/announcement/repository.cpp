#include "announcement/repository.h"

#include "database/mysql/record.h"

namespace announcement {

common::Result<std::vector<Announcement>> Repository::FindAll() {
    return database::List<Announcement>(db, {"created_at", true});
}

common::Result<Announcement> Repository::FindByID(std::string_view id) {
    return database::FirstByID<Announcement>(db, id);
}

common::Status Repository::Create(Announcement& a) { return database::Insert(db, a); }

common::Status Repository::Save(Announcement& a) { return database::Save(db, a); }

common::Status Repository::Delete(std::string_view id) {
    return database::SoftDelete<Announcement>(db, id);
}

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace announcement
