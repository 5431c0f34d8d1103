#include "middleware/guards.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "database/redis/redis.h"
#include "httpserver/routing/reply.h"
#include "middleware/session_key.h"
#include "token/jwt.h"

namespace middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether `token` is the stored session of the account. A store that cannot be read admits
// nobody: without it there is no telling a live token from a revoked one.
bool isLiveSession(std::uint64_t user_id, std::string_view token) {
    if (database::RDB == nullptr) return false;
    auto stored = database::RDB->Get(middleware::SessionKey(user_id));
    return stored.ok() && stored->has_value() && **stored == token;
}

}  // namespace

common::Status Auth(httpserver::Context& c) {
    std::string_view header = c.Header("Authorization");
    // The scheme is matched exactly; nothing is trimmed from the token that follows it.
    if (!header.starts_with(kBearer)) {
        return httpserver::ReplyError(c, 401, "인증이 필요합니다");
    }
    std::string_view token = header.substr(kBearer.size());
    auto claims = token::VerifyToken(token, config::AppConfig().jwt_secret, unixSeconds());
    if (!claims.ok()) return httpserver::ReplyError(c, 401, "유효하지 않은 토큰입니다");
    if (!isLiveSession(claims->user_id, token)) {
        return httpserver::ReplyError(c, 401, "만료되었거나 로그아웃된 세션입니다");
    }
    c.SetLocal("userID", claims->user_id);
    c.SetLocal("username", std::move(claims->username));
    c.SetLocal("role", std::move(claims->role));
    return c.Next();
}

common::Status AdminOnly(httpserver::Context& c) {
    const std::string* role = c.LocalAs<std::string>("role");
    if (role == nullptr || *role != "admin") {
        return httpserver::ReplyError(c, 403, "관리자 권한이 필요합니다");
    }
    return c.Next();
}

}  // namespace middleware
