#pragma once

#include "announcement/announcement.h"
#include "httpserver/json_writer.h"

namespace announcement {

// {"id", "createdAt", "updatedAt", "title", "content"}, in that order.
void WriteJson(httpserver::JsonWriter& w, const Announcement& a);

}  // namespace announcement
