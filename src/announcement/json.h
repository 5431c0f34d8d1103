#pragma once

#include "announcement/announcement.h"
#include "common/json_writer.h"

namespace announcement {

// {"id", "createdAt", "updatedAt", "title", "content"}, in that order.
void WriteJson(common::JsonWriter& w, const Announcement& a);

}  // namespace announcement
