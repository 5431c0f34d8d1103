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
    std::uint64_t ID = 0;
    common::Time CreatedAt{};
    common::Time UpdatedAt{};
    std::optional<common::Time> DeletedAt{};
    std::string Title{};
    std::string Content{};  // at most 65,535 bytes, the limit of a TEXT column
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
    static constexpr std::tuple fields{&A::ID,        &A::CreatedAt, &A::UpdatedAt,
                                       &A::DeletedAt, &A::Title,     &A::Content};
};
