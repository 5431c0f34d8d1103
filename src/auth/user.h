#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/time.h"
#include "database/mysql/record.h"

namespace auth {

// "admin" or "user".
using Role = std::string;
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleUser = "user";

// An account. password_hash and deleted_at never appear in a reply.
struct User {
    std::uint64_t id = 0;
    common::Time created_at{};
    common::Time updated_at{};
    std::optional<common::Time> deleted_at{};
    std::string username{};
    std::string password_hash{};
    ::auth::Role role{};
};

inline constexpr database::ColumnDef kUserColumns[] = {
    database::kIDColumn,
    database::kCreatedAtColumn,
    database::kUpdatedAtColumn,
    database::kDeletedAtColumn,
    {.name = "username", .type = "varchar", .length = 100, .not_null = true},
    // A bcrypt hash is as good as a password to an offline attacker; keep it out of logs.
    {.name = "password_hash", .type = "longtext", .not_null = true, .secret = true},
    {.name = "role", .type = "varchar", .length = 191, .default_text = kRoleUser},
};

inline constexpr database::IndexDef kUserIndexes[] = {
    {.name = "idx_users_deleted_at", .column = "deleted_at"},
    {.name = "idx_users_username", .column = "username", .unique = true},
};

}  // namespace auth

template <>
struct database::RecordTraits<auth::User> {
    static constexpr TableDef table{"users", auth::kUserColumns, auth::kUserIndexes};
    static constexpr std::tuple fields{&auth::User::id,         &auth::User::created_at,
                                       &auth::User::updated_at, &auth::User::deleted_at,
                                       &auth::User::username,   &auth::User::password_hash,
                                       &auth::User::role};
};
