#include "auth/user_json.h"

namespace auth {

void WriteJson(common::JsonWriter& w, const User& user) {
    w.BeginObject()
        .Field("id", user.ID)
        .Field("createdAt", user.CreatedAt)
        .Field("updatedAt", user.UpdatedAt)
        .Field("username", user.Username)
        .Field("role", user.Role)
        .EndObject();
}

}  // namespace auth
