#include "auth/handler.h"

#include <array>
#include <string>
#include <variant>

#include "auth/user_json.h"
#include "httpserver/routing/reply.h"

namespace auth {
namespace {

constexpr std::string_view kBadRequest = "잘못된 요청입니다";
constexpr std::string_view kCredentialsRequired = "아이디와 비밀번호를 입력해주세요";
constexpr std::string_view kPasswordTooShort = "비밀번호는 6자 이상이어야 합니다";
constexpr std::string_view kBadRole = "role은 admin 또는 user여야 합니다";
// Compared with size(), so it counts bytes: five are refused, six pass.
constexpr std::size_t kMinPasswordBytes = 6;

struct Credentials {
    std::string username;
    std::string password;
};

// Fills a fresh record from the body; false when the body cannot be read.
bool bindCredentials(const httpserver::Context& c, Credentials& out) {
    // Each entry points at a string in out, so binding writes straight into the caller's record.
    const std::array<httpserver::BodyField, 2> fields{{
        {"username", "Username", &out.username},
        {"password", "Password", &out.password},
    }};
    return httpserver::BindBody(c, fields).ok();
}

bool bindRole(const httpserver::Context& c, std::string& role) {
    const std::array<httpserver::BodyField, 1> fields{{{"role", "Role", &role}}};
    return httpserver::BindBody(c, fields).ok();
}

common::Status replyLogin(httpserver::Context& c, const LoginResult& login) {
    std::string& body = c.ResponseBody();
    // The helper below appends, so anything already in the body would end up in front of the JSON.
    body.clear();
    common::AppendJsonStringObject(
        body,
        {{"role", login.user.role}, {"token", login.token}, {"username", login.user.username}});
    c.SetStatus(200);
    c.SetContentType(httpserver::kApplicationJson);
    return common::Ok();
}

}  // namespace

asio::awaitable<common::Status> Handler::Register(httpserver::Context& c) {
    Credentials in;
    if (!bindCredentials(c, in)) co_return httpserver::ReplyError(c, 400, kBadRequest);
    // Tested before the length, so that an empty password gets the request to fill it in and not
    // the too-short text.
    if (in.username.empty() || in.password.empty()) {
        co_return httpserver::ReplyError(c, 400, kCredentialsRequired);
    }
    if (in.password.size() < kMinPasswordBytes) {
        co_return httpserver::ReplyError(c, 400, kPasswordTooShort);
    }
    if (auto s = co_await svc_.Register(in.username, in.password); !s.ok()) {
        co_return httpserver::ReplyError(c, 409, s.error().message);
    }
    co_return httpserver::ReplyMessage(c, 201, "회원가입이 완료되었습니다");
}

asio::awaitable<common::Status> Handler::Login(httpserver::Context& c) {
    Credentials in;
    if (!bindCredentials(c, in)) co_return httpserver::ReplyError(c, 400, kBadRequest);
    if (in.username.empty() || in.password.empty()) {
        co_return httpserver::ReplyError(c, 400, kCredentialsRequired);
    }
    auto login =
        co_await svc_.Login(in.username, in.password, proxies_.ClientAddress(c.Ip(), c.request()));
    if (!login.ok()) co_return httpserver::ReplyError(c, 401, login.error().message);
    if (const auto* refused = std::get_if<Refusal>(&*login)) {
        c.SetHeader("Retry-After", std::to_string(refused->retry_after.count()));
        co_return httpserver::ReplyError(c, refused->status, refused->message);
    }
    co_return replyLogin(c, std::get<LoginResult>(*login));
}

// A logout that could not remove the session must not look like one that did: the token
// would stay live while its holder believes it gone.
asio::awaitable<common::Status> Handler::Logout(httpserver::Context& c) {
    const httpserver::Identity* identity = c.identity();
    // Starts as a failure, so a request without an identity takes the same 500 path as a failed
    // removal.
    common::Status removed = common::MakeError("no identity");
    if (identity != nullptr) removed = co_await svc_.Logout(identity->user_id);
    if (!removed.ok()) co_return httpserver::ReplyError(c, 500, "로그아웃에 실패했습니다");
    co_return httpserver::ReplyMessage(c, 200, "로그아웃 되었습니다");
}

asio::awaitable<common::Status> Handler::GetAllUsers(httpserver::Context& c) {
    auto users = co_await svc_.GetAllUsers();
    if (!users.ok()) co_return httpserver::ReplyError(c, 500, "유저 목록을 불러오지 못했습니다");
    co_return httpserver::ReplyRecords(c, 200, *users);
}

asio::awaitable<common::Status> Handler::UpdateRole(httpserver::Context& c) {
    std::string role;
    // Binding runs first, so the comparison sees the filled string. The match is exact: "Admin" is
    // refused.
    if (!bindRole(c, role) || (role != kRoleAdmin && role != kRoleUser)) {
        co_return httpserver::ReplyError(c, 400, kBadRole);
    }
    // An id that matches no live account is no error and still answers 200. A failure may also
    // come from removing the session after the new role was stored, so a 500 does not prove the
    // role unchanged.
    common::Status changed = co_await svc_.UpdateRole(c.Param("id"), role);
    if (!changed.ok()) {
        co_return httpserver::ReplyError(c, 500, "권한 변경에 실패했습니다");
    }
    co_return httpserver::ReplyMessage(c, 200, "권한이 변경되었습니다");
}

// Repeating a request is harmless: a second delete matches no live row, which is no error, and the
// session removal runs again. That lets a retry finish a deletion whose session removal failed.
asio::awaitable<common::Status> Handler::DeleteUser(httpserver::Context& c) {
    common::Status deleted = co_await svc_.DeleteUser(c.Param("id"));
    if (!deleted.ok()) {
        co_return httpserver::ReplyError(c, 500, "유저 삭제에 실패했습니다");
    }
    co_return httpserver::ReplyEmpty(c);
}

Handler NewHandler(Service& svc, const httpserver::TrustedProxies& proxies) {
    return Handler(svc, proxies);
}

}  // namespace auth
