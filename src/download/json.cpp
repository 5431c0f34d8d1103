#include "download/json.h"

namespace download {

void WriteJson(common::JsonWriter& w, const Info& info) {
    w.BeginObject()
        .Field("id", info.ID)
        .Field("createdAt", info.CreatedAt)
        .Field("updatedAt", info.UpdatedAt)
        .Field("url", info.URL)
        .Field("version", info.Version)
        .Field("fileName", info.FileName)
        .Field("fileSize", info.FileSize)
        .EndObject();
}

}  // namespace download
