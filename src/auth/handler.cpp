#include "auth/handler.h"

#include <array>
#include <string>

#include "auth/user_json.h"
#include "httpserver/routing/reply.h"

namespace auth {
namespace {

constexpr std::string_view kBadRequest = "잘못된 요청입니다";
constexpr std::string_view kCredentialsRequired = "아이디와 비밀번호를 입력해주세요";
constexpr std::string_view kPasswordTooShort = "비밀번호는 6자 이상이어야 합니다";
constexpr std::string_view kBadRole = "role은 admin 또는 user여야 합니다";
constexpr std::size_t kMinPasswordBytes = 6;

struct Credentials {
    std::string username;
    std::string password;
};

// Fills a fresh record from the body; false when the body cannot be read.
bool bindCredentials(const httpserver::Context& c, Credentials& out) {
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
    body.clear();
    common::AppendJsonStringObject(
        body,
        {{"role", login.user.role}, {"token", login.token}, {"username", login.user.username}});
    c.SetStatus(200);
    c.SetContentType(httpserver::kApplicationJson);
    return common::Ok();
}

}  // namespace

common::Status Handler::Register(httpserver::Context& c) {
    Credentials in;
    if (!bindCredentials(c, in)) return httpserver::ReplyError(c, 400, kBadRequest);
    if (in.username.empty() || in.password.empty()) {
        return httpserver::ReplyError(c, 400, kCredentialsRequired);
    }
    if (in.password.size() < kMinPasswordBytes) {
        return httpserver::ReplyError(c, 400, kPasswordTooShort);
    }
    if (auto s = svc_.Register(in.username, in.password); !s.ok()) {
        return httpserver::ReplyError(c, 409, s.error().message);
    }
    return httpserver::ReplyMessage(c, 201, "회원가입이 완료되었습니다");
}

common::Status Handler::Login(httpserver::Context& c) {
    Credentials in;
    if (!bindCredentials(c, in)) return httpserver::ReplyError(c, 400, kBadRequest);
    if (in.username.empty() || in.password.empty()) {
        return httpserver::ReplyError(c, 400, kCredentialsRequired);
    }
    auto login = svc_.Login(in.username, in.password);
    if (!login.ok()) return httpserver::ReplyError(c, 401, login.error().message);
    return replyLogin(c, *login);
}

// A logout that could not remove the session must not look like one that did: the token
// would stay live while its holder believes it gone.
common::Status Handler::Logout(httpserver::Context& c) {
    const httpserver::Identity* identity = c.identity();
    if (identity == nullptr || !svc_.Logout(identity->user_id).ok()) {
        return httpserver::ReplyError(c, 500, "로그아웃에 실패했습니다");
    }
    return httpserver::ReplyMessage(c, 200, "로그아웃 되었습니다");
}

common::Status Handler::GetAllUsers(httpserver::Context& c) {
    auto users = svc_.GetAllUsers();
    if (!users.ok()) return httpserver::ReplyError(c, 500, "유저 목록을 불러오지 못했습니다");
    return httpserver::ReplyRecords(c, 200, *users);
}

common::Status Handler::UpdateRole(httpserver::Context& c) {
    std::string role;
    if (!bindRole(c, role) || (role != kRoleAdmin && role != kRoleUser)) {
        return httpserver::ReplyError(c, 400, kBadRole);
    }
    if (!svc_.UpdateRole(c.Param("id"), role).ok()) {
        return httpserver::ReplyError(c, 500, "권한 변경에 실패했습니다");
    }
    return httpserver::ReplyMessage(c, 200, "권한이 변경되었습니다");
}

common::Status Handler::DeleteUser(httpserver::Context& c) {
    if (!svc_.DeleteUser(c.Param("id")).ok()) {
        return httpserver::ReplyError(c, 500, "유저 삭제에 실패했습니다");
    }
    return httpserver::ReplyEmpty(c);
}

Handler NewHandler(Service& svc) { return Handler(svc); }

}  // namespace auth
