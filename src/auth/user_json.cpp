/*
 * Appends a user to the writer's string as one complete object, through a single chain of calls.
 */
#include "auth/user_json.h"

namespace auth {

void WriteJson(common::JsonWriter& w, const User& user) {
    w.BeginObject()
        .Field("id", user.id)
        .Field("createdAt", user.created_at)
        .Field("updatedAt", user.updated_at)
        .Field("username", user.username)
        .Field("role", user.role)
        .EndObject();
}

}  // namespace auth
