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

// An account. PasswordHash and DeletedAt never appear in a reply.
struct User {
    std::uint64_t ID = 0;
    common::Time CreatedAt{};
    common::Time UpdatedAt{};
    std::optional<common::Time> DeletedAt{};
    std::string Username{};
    std::string PasswordHash{};
    ::auth::Role Role{};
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
    static constexpr std::tuple fields{&auth::User::ID,        &auth::User::CreatedAt,
                                       &auth::User::UpdatedAt, &auth::User::DeletedAt,
                                       &auth::User::Username,  &auth::User::PasswordHash,
                                       &auth::User::Role};
};
