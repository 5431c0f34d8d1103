#include "auth/service.h"

#include <chrono>

#include "auth/password.h"
#include "database/mysql/id_rule.h"
#include "middleware/session_key.h"
#include "token/token.h"

namespace auth {
namespace {

common::Error clientError(std::string_view text) { return common::MakeError(std::string(text)); }

}  // namespace

common::Status Service::Register(std::string_view username, std::string_view password) {
    // Any lookup failure counts as a free name: the unique index still keeps a duplicate out.
    if (repo_.FindByUsername(username).ok()) return clientError(kNameTaken);
    auto hash = HashPassword(password);
    if (!hash.ok()) return clientError(kPasswordFailed);
    User user{.username = std::string(username),
              .password_hash = std::move(*hash),
              .role = std::string(kRoleUser)};
    return repo_.Create(user);
}

common::Status Service::EnsureAdmin(std::string_view username, std::string_view password) {
    if (repo_.FindByUsername(username).ok()) return common::Ok();
    auto hash = HashPassword(password);
    if (!hash.ok()) return std::move(hash).error();
    User user{.username = std::string(username),
              .password_hash = std::move(*hash),
              .role = std::string(kRoleAdmin)};
    return repo_.Create(user);
}

common::Result<std::vector<User>> Service::GetAllUsers() { return repo_.FindAll(); }

common::Status Service::UpdateRole(std::string_view id, std::string_view role) {
    if (auto s = repo_.UpdateRole(id, role); !s.ok()) return s;
    return revoke(id);
}

common::Status Service::DeleteUser(std::string_view id) {
    if (auto s = repo_.Delete(id); !s.ok()) return s;
    return revoke(id);
}

// An id that addresses no account has no session to remove. A removal that fails is reported:
// the change is stored, but the old token would otherwise go on working unnoticed.
common::Status Service::revoke(std::string_view id) {
    auto user_id = database::ParseIDSegment(id);
    if (!user_id) return common::Ok();
    auto removed = rdb_.Del(middleware::SessionKey(*user_id));
    if (!removed.ok()) return std::move(removed).error();
    return common::Ok();
}

common::Result<LoginResult> Service::Login(std::string_view username, std::string_view password) {
    auto user = repo_.FindByUsername(username);
    if (!user.ok()) {
        // Costs what a real comparison costs, so the reply time does not tell which names exist.
        (void)ComparePassword(DummyPasswordHash(), password);
        return clientError(kBadCredentials);
    }
    if (!ComparePassword(user->password_hash, password)) return clientError(kBadCredentials);

    token::Claims claims =
        token::NewClaims(user->id, user->username, user->role, expiry_hours_, clock_());
    auto token = token::IssueToken(claims, secret_);
    if (!token.ok()) return clientError(kTokenFailed);
    // A token whose session was not stored would be refused by every guard; better to say so
    // now than to hand it out.
    auto stored =
        rdb_.Set(middleware::SessionKey(user->id), *token, std::chrono::hours(expiry_hours_));
    if (!stored.ok()) return clientError(kTokenFailed);
    if (auto confirmed = confirmLogin(*user, *token); !confirmed.ok()) return confirmed.error();
    return LoginResult{std::move(*token), std::move(*user)};
}

// The row that the login read before its slow password comparison may be out of date by the
// time its session is stored: a deletion or role change in that gap has already revoked the
// account's session, so ours would outlive the change. Such a change writes the row before it
// revokes, so reading the row again after the store closes the gap: if the read still finds the
// row as it was, the change's revoke comes after our store and removes our session; otherwise
// the session is ours to remove. Only our own token goes, since a login that followed the change
// may have stored its session since. A removal that fails leaves a session whose token is never
// handed out.
common::Status Service::confirmLogin(const User& read, std::string_view token) {
    auto current = repo_.FindByID(read.id);
    if (current.ok() && current->role == read.role) return common::Ok();
    (void)rdb_.DelIfEqual(middleware::SessionKey(read.id), token);
    if (!current.ok() && current.error().code != common::ErrorCode::kNotFound) {
        return clientError(kTokenFailed);
    }
    return clientError(kBadCredentials);
}

common::Status Service::Logout(std::uint64_t user_id) {
    auto removed = rdb_.Del(middleware::SessionKey(user_id));
    if (!removed.ok()) return std::move(removed).error();
    return common::Ok();
}

Service NewService(Repository& repo,
                   database::RedisClient& rdb,
                   std::string secret,
                   std::int64_t expiry_hours,
                   common::Clock clock) {
    return Service(repo, rdb, std::move(secret), expiry_hours, std::move(clock));
}

}  // namespace auth
