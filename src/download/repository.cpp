#include "download/repository.h"

#include "database/mysql/record.h"

namespace download {

common::Result<Info> Repository::GetLatest() { return database::Last<Info>(db_); }

common::Status Repository::Save(Info& info) { return database::Save(db_, info); }

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace download
