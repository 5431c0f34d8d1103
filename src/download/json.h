#pragma once

#include "download/info.h"
#include "httpserver/json_writer.h"

namespace download {

// {"id", "createdAt", "updatedAt", "url", "version", "fileName", "fileSize"}, in that order;
// fileSize stays a string.
void WriteJson(httpserver::JsonWriter& w, const Info& info);

}  // namespace download
