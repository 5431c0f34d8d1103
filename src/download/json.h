#pragma once

#include "common/json_writer.h"
#include "download/info.h"

namespace download {

// {"id", "createdAt", "updatedAt", "url", "version", "fileName", "fileSize"}, in that order;
// fileSize stays a string.
void WriteJson(common::JsonWriter& w, const Info& info);

}  // namespace download
