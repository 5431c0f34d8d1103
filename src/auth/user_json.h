#pragma once

#include "auth/user.h"
#include "httpserver/json_writer.h"

namespace auth {

// id, createdAt, updatedAt, username, role: never the password hash.
void WriteJson(httpserver::JsonWriter& w, const User& user);

}  // namespace auth
