/*
 * Describes the download record once as a struct and once as a table, and ties the two together
 * through RecordTraits so that the database helpers can work with Info. The column list and the
 * field list cover the same eight values in the same order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/time.h"
#include "database/mysql/record.h"

namespace download {

// The file currently offered for download. file_size is text as the publisher wrote it.
struct Info {
    std::uint64_t id = 0;
    common::Time created_at{};
    common::Time updated_at{};
    std::optional<common::Time> deleted_at{};
    std::string url{};
    std::string version{};
    std::string file_name{};
    std::string file_size{};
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
    // Must keep the order of kInfoColumns, as the members carry no column names: url is fifth in
    // both, and a new member needs its column at the same place.
    static constexpr std::tuple fields{&I::id,  &I::created_at, &I::updated_at, &I::deleted_at,
                                       &I::url, &I::version,    &I::file_name,  &I::file_size};
};
