#include "middleware/guards.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "httpserver/routing/reply.h"
#include "middleware/session_key.h"
#include "token/jwt.h"

namespace middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

class Auth final {
public:
    Auth(std::string secret, database::RDB& sessions, common::Clock clock)
        : secret_(std::move(secret)), sessions_(sessions), clock_(std::move(clock)) {}

    asio::awaitable<common::Status> operator()(httpserver::Context& c) const {
        std::string_view header = c.Header("Authorization");
        // The scheme is matched exactly; nothing is trimmed from the token that follows it.
        if (!header.starts_with(kBearer)) {
            co_return httpserver::ReplyError(c, 401, "인증이 필요합니다");
        }
        std::string_view token = header.substr(kBearer.size());
        auto claims = token::VerifyToken(token, secret_, unixSeconds());
        if (!claims.ok()) co_return httpserver::ReplyError(c, 401, "유효하지 않은 토큰입니다");
        if (!co_await isLiveSession(claims->user_id, token)) {
            co_return httpserver::ReplyError(c, 401, "만료되었거나 로그아웃된 세션입니다");
        }
        c.SetIdentity({.user_id = claims->user_id,
                       .username = std::move(claims->username),
                       .role = std::move(claims->role)});
        co_return co_await c.Next();
    }

private:
    std::int64_t unixSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch())
            .count();
    }

    // Whether `token` is the stored session of the account. A store that cannot be read admits
    // nobody: without it there is no telling a live token from a revoked one.
    asio::awaitable<bool> isLiveSession(std::uint64_t user_id, std::string_view token) const {
        database::RedisClient* client = co_await sessions_.Client();
        auto stored = co_await client->Get(SessionKey(user_id));
        co_return stored.ok() && *stored == token;  // no stored session equals no token
    }

    std::string secret_;
    database::RDB& sessions_;
    common::Clock clock_;
};

}  // namespace

httpserver::RequestFn NewAuth(std::string secret, database::RDB& sessions, common::Clock clock) {
    return Auth(std::move(secret), sessions, std::move(clock));
}

asio::awaitable<common::Status> AdminOnly(httpserver::Context& c) {
    const httpserver::Identity* identity = c.identity();
    if (identity == nullptr || identity->role != "admin") {
        co_return httpserver::ReplyError(c, 403, "관리자 권한이 필요합니다");
    }
    co_return co_await c.Next();
}

}  // namespace middleware
