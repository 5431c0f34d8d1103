#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/repository.h"
#include "auth/user.h"
#include "common/result.h"
#include "common/time.h"
#include "common/worker_pool.h"
#include "database/redis/rdb.h"

namespace auth {

// Texts that reach clients as they stand.
inline constexpr std::string_view kNameTaken = "이미 사용 중인 아이디입니다";
inline constexpr std::string_view kPasswordFailed = "비밀번호 처리에 실패했습니다";
inline constexpr std::string_view kBadCredentials = "아이디 또는 비밀번호가 올바르지 않습니다";
inline constexpr std::string_view kTokenFailed = "토큰 생성에 실패했습니다";

struct LoginResult {
    std::string token;
    User user;
};

// Account rules and live sessions. An account has at most one live session: the token of its
// latest login, kept in the session store under SessionKey(id). Logins sign with `secret`, last
// `expiry_hours` and are dated by `clock`; bcrypt runs on `hashing`, off the event loops.
class Service final {
public:
    Service(Repository& repository,
            database::RDB& store,
            common::WorkerPool& hashing,
            std::string secret,
            std::int64_t expiry_hours,
            common::Clock clock)
        : repo_(repository),
          rdb_(store),
          hashing_(hashing),
          secret_(std::move(secret)),
          expiry_hours_(expiry_hours),
          clock_(std::move(clock)) {}

    // A new "user" account; fails with kNameTaken, kPasswordFailed or the storage error.
    asio::awaitable<common::Status> Register(std::string_view username, std::string_view password);
    // Creates the "admin" account unless the name exists already, whatever its password or
    // role; errors come back unchanged.
    asio::awaitable<common::Status> EnsureAdmin(std::string_view username,
                                                std::string_view password);
    asio::awaitable<common::Result<std::vector<User>>> GetAllUsers();
    // A changed or deleted account loses its live session too, so that a token issued for the
    // old rights stops working at once instead of at its expiry.
    asio::awaitable<common::Status> UpdateRole(std::string_view id, std::string_view role);
    asio::awaitable<common::Status> DeleteUser(std::string_view id);

    // A signed token that is also stored as the account's live session; fails with
    // kBadCredentials or kTokenFailed. An account deleted or given another role while the login
    // runs fails it with kBadCredentials, as if it had not been found.
    asio::awaitable<common::Result<LoginResult>> Login(std::string_view username,
                                                       std::string_view password);
    // Removes the live session; fails only when the store could not be asked.
    asio::awaitable<common::Status> Logout(std::uint64_t user_id);

private:
    asio::awaitable<common::Status> revoke(std::string_view id);
    asio::awaitable<common::Status> confirmLogin(const User& read, std::string_view token);

    Repository& repo_;
    database::RDB& rdb_;
    common::WorkerPool& hashing_;
    std::string secret_;
    std::int64_t expiry_hours_;
    common::Clock clock_;
};

Service NewService(Repository& repo,
                   database::RDB& rdb,
                   common::WorkerPool& hashing,
                   std::string secret,
                   std::int64_t expiry_hours,
                   common::Clock clock);

}  // namespace auth
