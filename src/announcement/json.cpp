/*
 * Writes one record into the caller's writer as a complete object, so calls can follow each other
 * inside an open array.
 */
#include "announcement/json.h"

namespace announcement {

void WriteJson(common::JsonWriter& w, const Announcement& a) {
    w.BeginObject()
        .Field("id", a.id)
        .Field("createdAt", a.created_at)
        .Field("updatedAt", a.updated_at)
        .Field("title", a.title)
        .Field("content", a.content)
        .EndObject();
}

}  // namespace announcement
