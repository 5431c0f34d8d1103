#include "auth/service.h"

#include <algorithm>
#include <chrono>

#include "auth/password.h"
#include "common/ascii.h"
#include "database/mysql/id_rule.h"
#include "middleware/session_key.h"
#include "token/token.h"

namespace auth {
namespace {

common::Error clientError(std::string_view text) { return common::MakeError(std::string(text)); }

// A name as the limits count it when no account has it: ASCII letters lowered and trailing
// blanks dropped, the differences the name column's collation ignores most often.
std::string foldedName(std::string_view name) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string folded(name);
    for (char& c : folded) c = common::LowerAscii(c);
    return folded;
}

}  // namespace

asio::awaitable<common::Status> Service::Register(std::string_view username,
                                                  std::string_view password) {
    // Any lookup failure counts as a free name: the unique index still keeps a duplicate out.
    auto existing = co_await repo_.FindByUsername(username);
    if (existing.ok()) co_return clientError(kNameTaken);
    auto hash = co_await HashPassword(hashing_, password);
    if (!hash.ok()) co_return clientError(kPasswordFailed);
    User user{.username = std::string(username),
              .password_hash = std::move(*hash),
              .role = std::string(kRoleUser)};
    co_return co_await repo_.Create(user);
}

asio::awaitable<common::Status> Service::EnsureAdmin(std::string_view username,
                                                     std::string_view password) {
    auto existing = co_await repo_.FindByUsername(username);
    if (existing.ok()) co_return common::Ok();
    auto hash = co_await HashPassword(hashing_, password);
    if (!hash.ok()) co_return std::move(hash).error();
    User user{.username = std::string(username),
              .password_hash = std::move(*hash),
              .role = std::string(kRoleAdmin)};
    co_return co_await repo_.Create(user);
}

asio::awaitable<common::Result<std::vector<User>>> Service::GetAllUsers() {
    co_return co_await repo_.FindAll();
}

asio::awaitable<common::Status> Service::UpdateRole(std::string_view id, std::string_view role) {
    if (auto s = co_await repo_.UpdateRole(id, role); !s.ok()) co_return s;
    co_return co_await revoke(id);
}

asio::awaitable<common::Status> Service::DeleteUser(std::string_view id) {
    if (auto s = co_await repo_.Delete(id); !s.ok()) co_return s;
    co_return co_await revoke(id);
}

// An id that addresses no account has no session to remove. A removal that fails is reported:
// the change is stored, but the old token would otherwise go on working unnoticed.
asio::awaitable<common::Status> Service::revoke(std::string_view id) {
    auto user_id = database::ParseIDSegment(id);
    if (!user_id) co_return common::Ok();
    co_return co_await Logout(*user_id);
}

asio::awaitable<common::Result<LoginOutcome>> Service::Login(std::string_view username,
                                                             std::string_view password,
                                                             std::string_view client) {
    // Asked before the lookup, which a flood should not cost the database, and again after it,
    // as late as can be before the limits count the attempt: logins that arrive together all
    // find the queue short before any of them has joined it.
    if (auto busy = shed()) co_return LoginOutcome(*busy);
    auto user = co_await repo_.FindByUsername(username);
    if (auto busy = shed()) co_return LoginOutcome(*busy);
    // The lookup compares names as the column's collation does, so "Admin" finds "admin": the
    // limits count under the stored name, or else every spelling would get a limit of its own.
    const std::string counted = user.ok() ? user->username : foldedName(username);
    bool count_if_wrong = false;
    if (auto limited = co_await limit(counted, client, count_if_wrong)) {
        co_return LoginOutcome(*limited);
    }
    // Costs what a real comparison costs, so the reply time does not tell which names exist.
    std::string_view hash = DummyPasswordHash();
    if (user.ok()) hash = user->password_hash;
    const bool right = co_await ComparePassword(hashing_, hash, password);
    if (!right || !user.ok()) {
        if (count_if_wrong) {
            database::RedisClient* redis = co_await rdb_.Client();
            auto noted = co_await policy_.limits.Failed(*redis, client, counted);
            if (!noted.ok()) limitsFailed();
        }
        co_return clientError(kBadCredentials);
    }
    if (policy_.limits.enabled()) {
        database::RedisClient* redis = co_await rdb_.Client();
        auto forgotten = co_await policy_.limits.Succeeded(*redis, client, counted);
        if (!forgotten.ok()) limitsFailed();
    }
    auto login = co_await issue(std::move(*user));
    if (!login.ok()) co_return std::move(login).error();
    co_return LoginOutcome(std::move(*login));
}

void Service::limitsFailed() const {
    if (policy_.events.limits_failed) policy_.events.limits_failed();
}

std::optional<Refusal> Service::shed() const {
    if (policy_.max_hash_wait.count() <= 0) return std::nullopt;
    auto wait = hashing_.ExpectedWait();
    if (wait <= policy_.max_hash_wait) return std::nullopt;
    if (policy_.events.shed) policy_.events.shed();
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return Refusal{503, std::max(seconds, std::chrono::seconds(1)), kHashingBusy};
}

asio::awaitable<std::optional<Refusal>> Service::limit(std::string_view counted,
                                                       std::string_view client,
                                                       bool& count_if_wrong) {
    if (!policy_.limits.enabled()) co_return std::nullopt;
    const LoginEvents& events = policy_.events;
    database::RedisClient* redis = co_await rdb_.Client();
    auto verdict = co_await policy_.limits.Admit(*redis, client, counted);
    if (!verdict.ok()) {
        limitsFailed();
        co_return std::nullopt;
    }
    if (verdict->limit == Limit::kNone) {
        count_if_wrong = !verdict->counted;
        co_return std::nullopt;
    }
    if (events.limited) events.limited(verdict->limit);
    co_return Refusal{429, verdict->retry_after, kTooManyAttempts};
}

asio::awaitable<common::Result<LoginResult>> Service::issue(User user) {
    token::Claims claims =
        token::NewClaims(user.id, user.username, user.role, expiry_hours_, clock_());
    auto token = token::IssueToken(claims, secret_);
    if (!token.ok()) co_return clientError(kTokenFailed);
    // A token whose session was not stored would be refused by every guard; better to say so
    // now than to hand it out.
    database::RedisClient* sessions = co_await rdb_.Client();
    auto stored = co_await sessions->Set(middleware::SessionKey(user.id), *token,
                                         std::chrono::hours(expiry_hours_));
    if (!stored.ok()) co_return clientError(kTokenFailed);
    if (auto confirmed = co_await confirmLogin(user, *token); !confirmed.ok()) {
        co_return confirmed.error();
    }
    co_return LoginResult{std::move(*token), std::move(user)};
}

// The row that the login read before its slow password comparison may be out of date by the
// time its session is stored: a deletion or role change in that gap has already revoked the
// account's session, so ours would outlive the change. Such a change writes the row before it
// revokes, so reading the row again after the store closes the gap: if the read still finds the
// row as it was, the change's revoke comes after our store and removes our session; otherwise
// the session is ours to remove. Only our own token goes, since a login that followed the change
// may have stored its session since. A removal that fails leaves a session whose token is never
// handed out.
asio::awaitable<common::Status> Service::confirmLogin(const User& read, std::string_view token) {
    auto current = co_await repo_.FindByID(read.id);
    if (current.ok() && current->role == read.role) co_return common::Ok();
    database::RedisClient* sessions = co_await rdb_.Client();
    (void)co_await sessions->DelIfEqual(middleware::SessionKey(read.id), token);
    if (!current.ok() && current.error().code != common::ErrorCode::kNotFound) {
        co_return clientError(kTokenFailed);
    }
    co_return clientError(kBadCredentials);
}

asio::awaitable<common::Status> Service::Logout(std::uint64_t user_id) {
    database::RedisClient* sessions = co_await rdb_.Client();
    auto removed = co_await sessions->DelReplicated(middleware::SessionKey(user_id));
    if (!removed.ok()) co_return std::move(removed).error();
    co_return common::Ok();
}

Service NewService(Repository& repo,
                   database::RDB& rdb,
                   common::WorkerPool& hashing,
                   std::string secret,
                   std::int64_t expiry_hours,
                   common::Clock clock,
                   LoginPolicy policy) {
    return Service(repo, rdb, hashing, std::move(secret), expiry_hours, std::move(clock),
                   std::move(policy));
}

}  // namespace auth
