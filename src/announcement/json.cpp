#include "announcement/json.h"

namespace announcement {

void WriteJson(common::JsonWriter& w, const Announcement& a) {
    w.BeginObject()
        .Field("id", a.ID)
        .Field("createdAt", a.CreatedAt)
        .Field("updatedAt", a.UpdatedAt)
        .Field("title", a.Title)
        .Field("content", a.Content)
        .EndObject();
}

}  // namespace announcement
