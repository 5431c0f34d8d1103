#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/attempts.h"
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
inline constexpr std::string_view kTooManyAttempts =
    "로그인 시도가 너무 많습니다. 잠시 후 다시 시도해주세요";
inline constexpr std::string_view kHashingBusy =
    "로그인 요청이 많아 처리하지 못했습니다. 잠시 후 다시 시도해주세요";

struct LoginResult {
    std::string token;
    User user;
};

// A login turned away before its password was looked at: the status to answer, how long the
// client should wait before trying again, and the text.
struct Refusal {
    int status = 0;
    std::chrono::seconds retry_after{0};
    std::string_view message;
};

using LoginOutcome = std::variant<LoginResult, Refusal>;

// What the login path tells the operators; any of them may be left empty.
struct LoginEvents {
    std::function<void(Limit)> limited;   // turned away by an attempt limit
    std::function<void()> shed;           // turned away for the length of the hashing queue
    std::function<void()> limits_failed;  // the limits could not be read or updated
};

// What stands between a login and its bcrypt work.
struct LoginPolicy {
    AttemptLimits limits{AttemptSettings{.address_failures = 0,
                                         .address_window = {},
                                         .name_failures = 0,
                                         .name_window = {},
                                         .known_for = {}}};
    // A login that would wait longer than this for a hashing thread is turned away at once;
    // zero: it always waits.
    std::chrono::nanoseconds max_hash_wait{0};
    LoginEvents events;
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
            common::Clock clock,
            LoginPolicy policy = {})
        : repo_(repository),
          rdb_(store),
          hashing_(hashing),
          secret_(std::move(secret)),
          expiry_hours_(expiry_hours),
          clock_(std::move(clock)),
          policy_(std::move(policy)) {}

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
    // runs fails it with kBadCredentials, as if it had not been found. `client` is the address
    // the attempt limits count against; a login they hold back, or one that would wait too long
    // for a hashing thread, is a Refusal. A Redis that cannot answer the limits lets it through.
    asio::awaitable<common::Result<LoginOutcome>> Login(std::string_view username,
                                                        std::string_view password,
                                                        std::string_view client = {});
    // Removes the live session; fails only when the store could not be asked.
    asio::awaitable<common::Status> Logout(std::uint64_t user_id);

private:
    asio::awaitable<common::Status> revoke(std::string_view id);
    asio::awaitable<common::Status> confirmLogin(const User& read, std::string_view token);
    std::optional<Refusal> shed() const;
    // The limits could not be read or updated: the login goes on, and the event is told.
    void limitsFailed() const;
    // `count_if_wrong` is set when the limits let the attempt through without counting it.
    asio::awaitable<std::optional<Refusal>> limit(std::string_view counted,
                                                  std::string_view client,
                                                  bool& count_if_wrong);
    asio::awaitable<common::Result<LoginResult>> issue(User user);

    Repository& repo_;
    database::RDB& rdb_;
    common::WorkerPool& hashing_;
    std::string secret_;
    std::int64_t expiry_hours_;
    common::Clock clock_;
    LoginPolicy policy_;
};

Service NewService(Repository& repo,
                   database::RDB& rdb,
                   common::WorkerPool& hashing,
                   std::string secret,
                   std::int64_t expiry_hours,
                   common::Clock clock,
                   LoginPolicy policy = {});

}  // namespace auth
