#include "download/repository.h"

#include "database/mysql/record.h"

namespace download {

common::Result<Info> Repository::GetLatest() { return database::Last<Info>(db); }

common::Status Repository::Save(Info& info) { return database::Save(db, info); }

Repository NewRepository(database::DB& db) { return Repository(db); }

}  // namespace download
