/*
 * Writes an Info as one JSON object with camel-case keys; deleted_at is left out, so readers of
 * the JSON do not see it.
 */
#include "download/json.h"

namespace download {

void WriteJson(common::JsonWriter& w, const Info& info) {
    w.BeginObject()
        .Field("id", info.id)
        .Field("createdAt", info.created_at)
        .Field("updatedAt", info.updated_at)
        .Field("url", info.url)
        .Field("version", info.version)
        .Field("fileName", info.file_name)
        .Field("fileSize", info.file_size)
        .EndObject();
}

}  // namespace download
