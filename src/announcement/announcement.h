/*
 * Describes the stored record and tells the record layer how to map it to its table. The column
 * and index lists feed the table definition in the RecordTraits specialization, whose member
 * pointers tie the columns to the struct's fields. The whole mapping is constexpr, so it is fixed
 * at compile time.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/time.h"
#include "database/mysql/record.h"

namespace announcement {

// A published notice; DeletedAt never appears in a reply.
struct Announcement {
    std::uint64_t id = 0;
    common::Time created_at{};
    common::Time updated_at{};
    std::optional<common::Time> deleted_at{};
    std::string title{};
    std::string content{};  // at most 65,535 bytes, the limit of a TEXT column
};

inline constexpr database::ColumnDef kAnnouncementColumns[] = {
    database::kIDColumn,
    database::kCreatedAtColumn,
    database::kUpdatedAtColumn,
    database::kDeletedAtColumn,
    {.name = "title", .type = "longtext", .not_null = true},
    {.name = "content", .type = "text", .not_null = true},
};

inline constexpr database::IndexDef kAnnouncementIndexes[] = {
    {.name = "idx_announcements_deleted_at", .column = "deleted_at"},
};

}  // namespace announcement

template <>
struct database::RecordTraits<announcement::Announcement> {
    using A = announcement::Announcement;
    static constexpr TableDef table{"announcements", announcement::kAnnouncementColumns,
                                    announcement::kAnnouncementIndexes};
    // Same order as kAnnouncementColumns, id first and content last; keep a new column and its
    // member at the same position.
    static constexpr std::tuple fields{&A::id,         &A::created_at, &A::updated_at,
                                       &A::deleted_at, &A::title,      &A::content};
};
