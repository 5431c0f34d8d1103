#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/time.h"
#include "database/mysql/record.h"

namespace download {

// The file currently offered for download. FileSize is text as the publisher wrote it.
struct Info {
    std::uint64_t ID = 0;
    common::Time CreatedAt{};
    common::Time UpdatedAt{};
    std::optional<common::Time> DeletedAt{};
    std::string URL{};
    std::string Version{};
    std::string FileName{};
    std::string FileSize{};
};

inline constexpr database::ColumnDef kInfoColumns[] = {
    database::kIDColumn,
    database::kCreatedAtColumn,
    database::kUpdatedAtColumn,
    database::kDeletedAtColumn,
    {.name = "url", .type = "longtext", .not_null = true},
    {.name = "version", .type = "longtext", .not_null = true},
    {.name = "file_name", .type = "longtext", .not_null = true},
    {.name = "file_size", .type = "longtext", .not_null = true},
};

inline constexpr database::IndexDef kInfoIndexes[] = {
    {.name = "idx_infos_deleted_at", .column = "deleted_at"},
};

}  // namespace download

template <>
struct database::RecordTraits<download::Info> {
    using I = download::Info;
    static constexpr TableDef table{"infos", download::kInfoColumns, download::kInfoIndexes};
    static constexpr std::tuple fields{&I::ID,  &I::CreatedAt, &I::UpdatedAt, &I::DeletedAt,
                                       &I::URL, &I::Version,   &I::FileName,  &I::FileSize};
};
