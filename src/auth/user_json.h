#pragma once

#include "auth/user.h"
#include "common/json_writer.h"

namespace auth {

// id, createdAt, updatedAt, username, role: never the password hash.
void WriteJson(common::JsonWriter& w, const User& user);

}  // namespace auth
