// Accounts and sessions through the real binary, against a private database and redis-server:
// every reply of the account endpoints, the token's bytes, the session in Redis, the guards'
// refusals, and what happens when the session store fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/redis_gate.h"
#include "support/services.h"
#include "token/jws.h"

namespace {

using testsupport::ApiServer;
using testsupport::RawClient;
using testsupport::RawReply;
using testsupport::RedisServer;

// This database is shared by the suite's server, by the extra servers some tests start, and by the
// direct SQL checks, so a change made through one of them is seen by the others.
constexpr char kDatabase[] = "api_auth";
// 24 * 3600 = 86400 seconds. It is compared both with exp - iat inside the token and with the TTL
// of the session key in Redis.
constexpr std::int64_t kLifetime = 24 * 3600;  // the default JWT_EXPIRY_HOURS
const std::string kAdminPassword(testsupport::kTestAdminPassword);

// These replies are compared as whole bodies, so a change of key, wording or spacing in the server
// fails the tests. This one answers a request whose Authorization header is missing or does not
// start with exactly "Bearer ".
const std::string kNeedAuth = R"({"error":"인증이 필요합니다"})";
// Sent when the token itself is refused: its shape, algorithm, signature, times or claims. The
// guard cases rely on this differing from kNoSession to tell which check refused a request.
const std::string kInvalid = R"({"error":"유효하지 않은 토큰입니다"})";
// Sent when a token verifies but is not the value stored under its account's session key, and also
// when the store cannot be reached.
const std::string kNoSession = R"({"error":"만료되었거나 로그아웃된 세션입니다"})";
const std::string kNotAdmin = R"({"error":"관리자 권한이 필요합니다"})";
// A wrong password, an unknown name, a deleted account and a login overtaken by a role change or
// deletion share this reply, so the answer does not tell them apart.
const std::string kBadCredentials = R"({"error":"아이디 또는 비밀번호가 올바르지 않습니다"})";
// Login sends this with status 401, not 500, when the session cannot be stored or the account
// cannot be read a second time.
const std::string kTokenFailed = R"({"error":"토큰 생성에 실패했습니다"})";

// AppendBase64Url adds to the end of its first argument, so the result starts from an empty
// string.
std::string b64(std::string_view bytes) {
    std::string out;
    token::AppendBase64Url(out, bytes);
    return out;
}

// Undecodable text records a failure and yields an empty string, so the caller's own comparison
// still runs instead of reading an empty optional.
std::string unb64(std::string_view text) {
    auto out = token::DecodeBase64Url(text);
    EXPECT_TRUE(out.has_value()) << text;
    return out.value_or("");
}

// HMAC straight from OpenSSL, so the check does not lean on the server's own signing code.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    // EVP_MAX_MD_SIZE has room for the largest digest; HMAC sets len to the size really written:
    // 32 bytes for SHA-256, 48 for SHA-384, 64 for SHA-512.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    // The length is passed along because a digest is raw bytes and may hold a zero byte, where a
    // plain C string would end.
    return std::string(reinterpret_cast<char*>(out), len);
}

// A token signed with the test secret; header and payload are taken as written.
std::string sign(std::string_view header,
                 std::string_view payload,
                 const EVP_MD* md = EVP_sha256()) {
    // The signature covers the encoded text with its dot, not the JSON. The digest comes from md
    // and not from the header's alg, so a caller can pair a header naming RS256 with an
    // HMAC-SHA-256 signature.
    std::string signing_input = b64(header) + "." + b64(payload);
    return signing_input + "." + b64(hmac(md, testsupport::kTestSecret, signing_input));
}

// Whole seconds, the same unit as exp and iat, so the values can be compared directly.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Until the wall clock shows the next second, so that a new login cannot repeat a token.
void nextSecond() {
    // Times in a token are whole seconds and HMAC is deterministic, so two logins of one account
    // within the same second give identical tokens.
    std::int64_t now = unixNow();
    while (unixNow() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Empty parts are kept: "a.b." gives "a", "b" and "", and text without a dot gives one part. A
// size of 3 therefore means exactly two dots.
std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0, dot;
    while ((dot = token.find('.', start)) != std::string::npos) {
        parts.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    // The text after the last dot has no dot to end it, so the loop leaves it for this line.
    parts.push_back(token.substr(start));
    return parts;
}

// The text goes in without JSON escaping, so it must hold no double quote, backslash or control
// character. The single quotes in the MySQL messages need no escape.
std::string message(std::string_view text) { return R"({"message":")" + std::string(text) + "\"}"; }
std::string error(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}"; }

// Neither value is escaped here, so names and passwords in the tests must stay free of double
// quotes and backslashes.
std::string credentials(std::string_view name, std::string_view password) {
    return R"({"username":")" + std::string(name) + R"(","password":")" + std::string(password) +
           "\"}";
}

// One server, one Redis and one database serve the whole suite, and accounts stay from test to
// test, so tests take names of their own or share one through account(). admin_token_ must remain
// the administrator's current session: a test that overwrites session:1, empties Redis or logs the
// administrator in again has to store the new token there before it ends.
class AccountsApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: the server creates the administrator in the database as it starts,
        // and its environment needs the address of a Redis that already exists.
        testsupport::FreshDatabase(kDatabase);
        // Cached ids belong to rows of the previous database. When the suite is set up again in
        // one process, as with --gtest_repeat, they would point at accounts that are gone.
        accounts_.clear();
        redis_ = new RedisServer();
        server_ = new ApiServer(
            testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort()));
        ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
        admin_token_ = loginToken("admin", kAdminPassword);
    }
    static void TearDownTestSuite() {
        // The server goes first because it is a client of this Redis.
        delete server_;
        delete redis_;
        server_ = nullptr;
        redis_ = nullptr;
    }

    // A request with the Authorization header exactly as given (none when nullopt).
    static std::optional<RawReply> send(std::string_view method,
                                        std::string_view path,
                                        std::optional<std::string_view> authorization,
                                        std::string_view body = {},
                                        std::string_view content_type = "application/json") {
        // The request is written by hand so that a test controls the exact Authorization text and
        // content type, such as a lower-case scheme or JSON labelled text/plain, which call() has
        // no parameter for.
        std::string req =
            std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n";
        if (authorization) req += "Authorization: " + std::string(*authorization) + "\r\n";
        // Without a body neither header is sent. Content-Length counts bytes, as std::string::size
        // does, so Korean text is measured correctly.
        if (!body.empty()) {
            req += "Content-Type: " + std::string(content_type) + "\r\n";
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        req += "\r\n" + std::string(body);
        // A reply to HEAD has no body even when it states a Content-Length, so Send is told about
        // the method.
        return server_->Send(req, method == "HEAD");
    }

    static std::optional<RawReply> call(std::string_view method,
                                        std::string_view path,
                                        std::string_view body = {},
                                        std::string_view token = {}) {
        return server_->Call(method, path, body, token);
    }

    // A login replaces the account's stored session, so calling this makes an earlier token of the
    // same account stop working. A missing or failed reply records a failure and gives an empty
    // string.
    static std::string loginToken(std::string_view name, std::string_view password) {
        auto r = call("POST", "/api/auth/login", credentials(name, password));
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        if (!r) return {};
        // The character class holds the base64url alphabet and the dot, so one match takes all
        // three parts and stops at the closing quote.
        static const std::regex token(R"re("token":"([A-Za-z0-9_.-]+)")re");
        std::smatch m;
        return std::regex_search(r->body, m, token) ? m[1].str() : std::string();
    }

    // ASSERT needs a function returning void, and it leaves just this helper: the calling test
    // carries on after a failed registration.
    static void registerAccount(std::string_view name, std::string_view password) {
        auto r = call("POST", "/api/auth/register", credentials(name, password));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << r->body;
    }

    // The id of an account with the password "password1", registered on first use: tests that
    // can share an account do, since each registration costs a bcrypt hash.
    static std::string account(const std::string& name) {
        // try_emplace adds an empty id for a new name and reports whether it did, so one lookup
        // both finds the cached id and decides whether to register.
        auto [it, fresh] = accounts_.try_emplace(name);
        if (fresh) {
            registerAccount(name, "password1");
            it->second = column(name, "id");
        }
        return it->second;
    }

    // Both arguments are pasted into the SQL, so the name must be plain and the column may be a
    // whole expression, such as the CONCAT used further down. Rows marked as deleted are found as
    // well, since deleted_at is not part of the condition.
    static std::string column(std::string_view name, std::string_view column) {
        return testsupport::Sql(kDatabase, "SELECT " + std::string(column) +
                                               " FROM users WHERE username = '" +
                                               std::string(name) + "'");
    }

    // The key is "session:" and the account's id, and its value is the whole token. A key that
    // does not exist reads as an empty string, which the tests use to show that a session is gone.
    static std::string session(std::string_view id) {
        return redis_->Cli("GET session:" + std::string(id));
    }

    // Status and body of a GET of the account list with this token.
    static std::pair<int, std::string> listWith(std::string_view token) {
        auto r = call("GET", "/api/users", {}, token);
        if (!r) return {0, "no reply"};
        return {r->status, r->body};
    }

    // These are static because googletest builds a new fixture object for each test, while the
    // processes, the token and the cached ids must last for the suite.
    static RedisServer* redis_;
    static ApiServer* server_;
    static std::string admin_token_;
    static std::map<std::string, std::string> accounts_;
};

RedisServer* AccountsApiTest::redis_ = nullptr;
ApiServer* AccountsApiTest::server_ = nullptr;
std::string AccountsApiTest::admin_token_;
std::map<std::string, std::string> AccountsApiTest::accounts_;

// First, while the administrator is the only account.
TEST_F(AccountsApiTest, StartupCreatesTheAdministratorWithABcryptHash) {
    std::string err = server_->process().Stderr();
    // The leading space and the newline pin the end of the log line; what stands before it is left
    // open.
    EXPECT_NE(err.find(" admin 계정 확인 완료: admin\n"), std::string::npos) << err;

    // The bcrypt form is version 2a, cost 10, then 53 characters: 22 of salt and 31 of hash.
    static const std::regex hash(R"(^\$2a\$10\$[./A-Za-z0-9]{53}$)");
    EXPECT_TRUE(std::regex_match(column("admin", "password_hash"), hash));
    EXPECT_EQ(column("admin", "role"), "admin");

    auto [status, body] = listWith(admin_token_);
    EXPECT_EQ(status, 200);
    // The back-reference \1 demands that updatedAt equal createdAt, so the row must be unchanged
    // since its creation. The pattern covers the entire body, so a second account or an extra
    // field such as a password hash fails it.
    static const std::regex list(
        R"re(^\[\{"id":1,"createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)",)re"
        R"("updatedAt":"\1","username":"admin","role":"admin"\}\]$)");
    EXPECT_TRUE(std::regex_match(body, list)) << body;
}

TEST_F(AccountsApiTest, RegistrationReplies) {
    // One such syllable is 3 bytes in UTF-8, so 24 of them make 72 bytes, the most that bcrypt
    // takes. One more "x" gives the 73 bytes that must be refused.
    std::string korean72;
    for (int i = 0; i < 24; ++i) korean72 += "가";
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        int status;
        std::string reply;
    };
    // The rows run in order and build on each other: "six bytes" creates reg1, which both
    // duplicate-name rows need. Length is counted in bytes, so two Korean syllables, 2 * 3 = 6,
    // reach the minimum.
    const Case cases[] = {
        {"not JSON", "{\"username\":", "application/json", 400, error("잘못된 요청입니다")},
        {"JSON sent as text", credentials("reg1", "secret"), "text/plain", 400,
         error("잘못된 요청입니다")},
        {"both empty", credentials("", ""), "application/json", 400,
         error("아이디와 비밀번호를 입력해주세요")},
        {"name empty", credentials("", "secret"), "application/json", 400,
         error("아이디와 비밀번호를 입력해주세요")},
        {"password missing", R"({"username":"reg1"})", "application/json", 400,
         error("아이디와 비밀번호를 입력해주세요")},
        {"five bytes", credentials("reg1", "12345"), "application/json", 400,
         error("비밀번호는 6자 이상이어야 합니다")},
        {"six bytes", credentials("reg1", "123456"), "application/json", 201,
         message("회원가입이 완료되었습니다")},
        {"same name again", credentials("reg1", "123456"), "application/json", 409,
         error("이미 사용 중인 아이디입니다")},
        {"same name in capitals", credentials("REG1", "123456"), "application/json", 409,
         error("이미 사용 중인 아이디입니다")},
        {"two Korean syllables", credentials("reg2", "가나"), "application/json", 201,
         message("회원가입이 완료되었습니다")},
        {"72 bytes", credentials("reg3", korean72), "application/json", 201,
         message("회원가입이 완료되었습니다")},
        {"73 bytes", credentials("reg4", korean72 + "x"), "application/json", 409,
         error("비밀번호 처리에 실패했습니다")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // send() is used instead of call() because the content type varies from row to row.
        auto r = send("POST", "/api/auth/register", std::nullopt, c.body, c.content_type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
    }
    // Refused requests must leave no row behind: reg4, with its 73 bytes, is absent, and REG1 did
    // not become an account beside reg1. Sql gives columns separated by tabs and rows by newlines.
    EXPECT_EQ(testsupport::Sql(kDatabase,
                               "SELECT username, role FROM users WHERE username LIKE 'reg%' "
                               "ORDER BY id"),
              "reg1\tuser\nreg2\tuser\nreg3\tuser");
}

TEST_F(AccountsApiTest, LoginReplies) {
    // The capital letter matters: the last case logs in as LOGAN and must get back the spelling
    // stored here.
    registerAccount("Logan", "right-password");
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;  // empty: the login reply, checked below
    };
    // The one-letter password gets the ordinary 401 and not the minimum-length error of
    // registration, so login applies no length rule beyond refusing an empty value.
    const Case cases[] = {
        {"not JSON", "username=Logan", 400, error("잘못된 요청입니다")},
        {"password empty", credentials("Logan", ""), 400,
         error("아이디와 비밀번호를 입력해주세요")},
        {"name empty", credentials("", "right-password"), 400,
         error("아이디와 비밀번호를 입력해주세요")},
        {"wrong password", credentials("Logan", "wrong-password"), 401, kBadCredentials},
        {"unknown name", credentials("nobody", "right-password"), 401, kBadCredentials},
        {"short password is fine at login", credentials("Logan", "x"), 401, kBadCredentials},
        {"name in other letter case", credentials("LOGAN", "right-password"), 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/api/auth/login", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r->body, c.reply);
            continue;
        }
        // Keys in byte order, and the stored spelling of the name, not the one sent.
        static const std::regex reply(
            R"(^\{"role":"user","token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+",)"
            R"("username":"Logan"\}$)");
        EXPECT_TRUE(std::regex_match(r->body, reply)) << r->body;
        EXPECT_EQ(r->Header("Content-Type"), "application/json");
    }
}

TEST_F(AccountsApiTest, TokenIsExactlySignedAndStoredAsTheSessionWithItsLifetime) {
    registerAccount("tess", "password1");
    std::string id = column("tess", "id");
    // The server stamps iat somewhere between the two clock readings, so before <= iat <= after
    // holds however slow the login is.
    std::int64_t before = unixNow();
    std::string token = loginToken("tess", "password1");
    std::int64_t after = unixNow();

    auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(unb64(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    // The decoded payload is kept in a named string because the match results below hold iterators
    // into it.
    std::string payload = unb64(parts[1]);
    // The fixed order of the claims is part of what is checked: user_id, username, role, exp, iat,
    // with nothing between or after them.
    static const std::regex claims(
        R"(^\{"user_id":(\d+),"username":"tess","role":"user","exp":(\d+),"iat":(\d+)\}$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(payload, m, claims)) << payload;
    EXPECT_EQ(m[1].str(), id);
    std::int64_t exp = std::stoll(m[2].str()), iat = std::stoll(m[3].str());
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    EXPECT_EQ(exp - iat, kLifetime);
    // The signature is computed again over the parts exactly as received, so a difference in how
    // the server encodes them shows up here.
    EXPECT_EQ(unb64(parts[2]),
              hmac(EVP_sha256(), testsupport::kTestSecret, parts[0] + "." + parts[1]));

    EXPECT_EQ(session(id), token);
    // Redis counts the TTL down from the login, so a few seconds may be gone already: values from
    // 86395 to 86400 pass.
    std::int64_t ttl = std::stoll(redis_->Cli("TTL session:" + id));
    EXPECT_LE(ttl, kLifetime);
    EXPECT_GE(ttl, kLifetime - 5);

    // A new login replaces the session: only the newest token passes.
    nextSecond();
    std::string second = loginToken("tess", "password1");
    // Equal tokens would make the old one still valid and the checks below meaningless, so the
    // test stops here in that case.
    ASSERT_NE(second, token);
    EXPECT_EQ(session(id), second);
    // Logout serves as the probe because a plain user may call it; the account list would answer
    // 403 even for a good token of this account.
    auto old = call("POST", "/api/auth/logout", {}, token);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401);
    EXPECT_EQ(old->body, kNoSession);
}

TEST_F(AccountsApiTest, LogoutRemovesTheSession) {
    registerAccount("otto", "password1");
    std::string id = column("otto", "id");
    std::string token = loginToken("otto", "password1");
    auto first = call("POST", "/api/auth/logout", {}, token);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, message("로그아웃 되었습니다"));
    EXPECT_EQ(session(id), "");
    // The token's signature and times are still good, so the second refusal comes from the missing
    // session and must be kNoSession, not kInvalid.
    auto again = call("POST", "/api/auth/logout", {}, token);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    EXPECT_EQ(again->body, kNoSession);
}

TEST_F(AccountsApiTest, GuardRefusals) {
    registerAccount("gus", "password1");
    std::string gus = loginToken("gus", "password1");
    const std::string admin = admin_token_;
    auto parts = split(admin);
    ASSERT_EQ(parts.size(), 3u);
    const std::string payload = unb64(parts[1]);
    const std::string signing_input = parts[0] + "." + parts[1];
    std::string other_id = payload;
    // The first ":1," in the payload is the end of "user_id":1, so the altered text claims account
    // 2 while the signature still belongs to account 1.
    other_id.replace(other_id.find(":1,"), 3, ":2,");
    std::string bad_signature = parts[2];
    // The first character carries six bits of the first signature byte, so changing it changes the
    // decoded bytes. The last of the 43 characters would be a poor choice: two of its six bits are
    // padding, as 42 * 6 + 4 = 256.
    bad_signature[0] = bad_signature[0] == 'A' ? 'B' : 'A';
    // The closing brace is left off so that a case can append exp or nbf before it ends the
    // object.
    const std::string claims = R"({"user_id":1,"username":"admin","role":"admin")";
    const std::string later = std::to_string(unixNow() + 3600);
    const std::string earlier = std::to_string(unixNow() - 1);

    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        bool make_live;  // store the token as account 1's session first
        int status;
        std::string reply;
    };
    // With make_live the token is the stored session, so a refusal can come from nothing but the
    // check of the token itself. Rows without it leave session:1 as an earlier row set it, so
    // "valid but not the session" meets a different token there. The HS512 and HS384 rows show
    // that these algorithms are accepted as well, and the HS512 one has no exp at all.
    const Case cases[] = {
        {"no header", std::nullopt, false, 401, kNeedAuth},
        {"lower-case scheme", "bearer " + admin, false, 401, kNeedAuth},
        {"scheme without space", "Bearer", false, 401, kNeedAuth},
        {"other scheme", "Basic YWRtaW46YWRtaW4=", false, 401, kNeedAuth},
        {"a lone dot", "Bearer .", false, 401, kInvalid},
        {"one dot", "Bearer abc.def", false, 401, kInvalid},
        {"two spaces", "Bearer  " + admin, false, 401, kInvalid},
        {"alg none", "Bearer " + b64(R"({"alg":"none","typ":"JWT"})") + "." + parts[1] + ".", false,
         401, kInvalid},
        {"alg RS256", "Bearer " + sign(R"({"alg":"RS256","typ":"JWT"})", payload), true, 401,
         kInvalid},
        {"alg unknown", "Bearer " + sign(R"({"alg":"XS999"})", payload), true, 401, kInvalid},
        {"payload altered", "Bearer " + parts[0] + "." + b64(other_id) + "." + parts[2], false, 401,
         kInvalid},
        {"signature altered", "Bearer " + signing_input + "." + bad_signature, false, 401,
         kInvalid},
        {"signed with another secret",
         "Bearer " + signing_input + "." + b64(hmac(EVP_sha256(), "other", signing_input)), false,
         401, kInvalid},
        {"expired", "Bearer " + sign(R"({"alg":"HS256"})", claims + ",\"exp\":" + earlier + "}"),
         true, 401, kInvalid},
        {"not yet valid",
         "Bearer " + sign(R"({"alg":"HS256"})", claims + ",\"nbf\":" + later + "}"), true, 401,
         kInvalid},
        {"exp as text",
         "Bearer " + sign(R"({"alg":"HS256"})", claims + ",\"exp\":\"" + later + "\"}"), true, 401,
         kInvalid},
        {"user_id negative",
         "Bearer " + sign(R"({"alg":"HS256"})", R"({"user_id":-1,"username":"a","role":"admin"})"),
         false, 401, kInvalid},
        {"user_id 2^64",
         "Bearer " + sign(R"({"alg":"HS256"})",
                          R"({"user_id":18446744073709551616,"username":"a","role":"admin"})"),
         false, 401, kInvalid},
        {"role missing", "Bearer " + sign(R"({"alg":"HS256"})", R"({"user_id":1})"), true, 401,
         kInvalid},
        {"valid but not the session",
         "Bearer " + sign(R"({"alg":"HS256"})", claims + ",\"exp\":" + later + "}"), false, 401,
         kNoSession},
        {"user on an admin route", "Bearer " + gus, false, 403, kNotAdmin},
        {"HS512 when it is the session",
         "Bearer " + sign(R"({"alg":"HS512"})", claims + "}", EVP_sha512()), true, 200, ""},
        {"HS384 when it is the session",
         "Bearer " + sign(R"({"alg":"HS384"})", claims + ",\"exp\":" + later + "}", EVP_sha384()),
         true, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // substr(7) cuts off "Bearer ", which is seven characters, so a row with make_live must
        // have an authorization value in that form. The key is set without an expiry.
        if (c.make_live) redis_->Cli("SET session:1 " + c.authorization->substr(7));
        auto r = send("GET", "/api/users", c.authorization);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Rows that expect 200 leave the reply empty, since the account list depends on which
        // tests ran before.
        if (!c.reply.empty()) {
            EXPECT_EQ(r->body, c.reply);
        }
    }
    // The loop has overwritten session:1, so the shared token no longer matches it. A new login
    // restores the state the following tests start from.
    admin_token_ = loginToken("admin", kAdminPassword);
}

// Every path under /api/users passes both guards before the route table answers it.
TEST_F(AccountsApiTest, UsersPrefixIsGuardedBeforeRouting) {
    struct Case {
        const char* method;
        const char* path;
        bool with_token;
        int status;
        std::string body;
        std::optional<std::string> allow;
    };
    // /api/usersettings gets the guard's 401, so the guard goes by the text prefix and not by
    // whole path segments. With a token, routing answers in plain text: 404 for an unknown path
    // and 405 with Allow for a wrong method. The last row shows that letter case and a trailing
    // slash make no difference.
    const Case cases[] = {
        {"GET", "/api/users/anything", false, 401, kNeedAuth, std::nullopt},
        {"POST", "/api/users", false, 401, kNeedAuth, std::nullopt},
        {"GET", "/api/usersettings", false, 401, kNeedAuth, std::nullopt},
        {"GET", "/api/users/anything/else", true, 404, "Cannot GET /api/users/anything/else",
         std::nullopt},
        {"GET", "/api/users/7", true, 405, "Method Not Allowed", "DELETE"},
        {"POST", "/api/users", true, 405, "Method Not Allowed", "GET, HEAD"},
        {"GET", "/API/Users/", true, 200, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // The conditional builds a temporary string, which lives until the call has returned, so
        // the string_view parameter stays valid.
        auto r = call(c.method, c.path, {}, c.with_token ? admin_token_ : "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        }
        // Where the row has nullopt, the header must be absent, not merely empty.
        EXPECT_EQ(r->Header("Allow"), c.allow);
    }
}

TEST_F(AccountsApiTest, RoleChangeFollowsTheIdRuleAndRevokesTheSession) {
    registerAccount("rita", "password1");
    std::string id = column("rita", "id");
    std::string rita = loginToken("rita", "password1");
    const std::string path = "/api/users/" + id + "/role";
    const std::string bad_role = error("role은 admin 또는 user여야 합니다");
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string reply;
    };
    // The last two rows answer 200 although no account matches: an id followed by letters is not
    // read as the number before them. The checks after the loop show that rita's row and session
    // were left alone.
    const Case cases[] = {
        {"capitalised role", path, R"({"role":"Admin"})", 400, bad_role},
        {"empty role", path, R"({"role":""})", 400, bad_role},
        {"no role", path, "{}", 400, bad_role},
        {"not JSON", path, "role", 400, bad_role},
        {"unknown id", "/api/users/999999/role", R"({"role":"admin"})", 200,
         message("권한이 변경되었습니다")},
        {"id with trailing letters", "/api/users/" + id + "abc/role", R"({"role":"admin"})", 200,
         message("권한이 변경되었습니다")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("PATCH", c.path, c.body, admin_token_);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
    }
    EXPECT_EQ(column("rita", "role"), "user");
    EXPECT_EQ(session(id), rita) << "nothing changed, so nothing is revoked";

    auto r = call("PATCH", path, R"({"role":"admin"})", admin_token_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, message("권한이 변경되었습니다"));
    EXPECT_EQ(column("rita", "role"), "admin");
    // The old token is refused for its missing session, so the role in it, "user", is not even
    // reached: that would have given 403.
    EXPECT_EQ(listWith(rita), std::make_pair(401, kNoSession));
    // The role is carried in the token, so the promotion takes effect with a token minted after
    // it.
    EXPECT_EQ(listWith(loginToken("rita", "password1")).first, 200);
}

TEST_F(AccountsApiTest, DeletionRevokesAndKeepsTheNameTaken) {
    registerAccount("dora", "password1");
    std::string id = column("dora", "id");
    std::string dora = loginToken("dora", "password1");
    // A live account's token passes Auth until the deletion.
    EXPECT_EQ(listWith(dora), std::make_pair(403, kNotAdmin));

    // An unknown id, a live one, one already deleted and one with trailing letters give the same
    // 204 and empty body, so repeating a deletion does no harm.
    for (const std::string& target : {std::string("999999"), id, id, id + "abc"}) {
        SCOPED_TRACE(target);
        auto r = call("DELETE", "/api/users/" + target, {}, admin_token_);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        EXPECT_EQ(r->body, "");
    }
    // Deletion sets deleted_at and keeps the row, which is why the name stays taken further down.
    EXPECT_EQ(
        testsupport::Sql(kDatabase, "SELECT deleted_at IS NOT NULL FROM users WHERE id = " + id),
        "1");
    EXPECT_EQ(listWith(dora), std::make_pair(401, kNoSession));
    auto login = call("POST", "/api/auth/login", credentials("dora", "password1"));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 401);
    EXPECT_EQ(login->body, kBadCredentials);

    // The deleted row still holds its entry in the unique index, so the insert fails and MySQL's
    // own text becomes the reply. A live account's name gets the Korean message that
    // RegistrationReplies expects.
    auto again = call("POST", "/api/auth/register", credentials("dora", "password2"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(again->body,
              error("Error 1062 (23000): Duplicate entry 'dora' for key 'idx_users_username'"));

    // The deleted account must be missing from the list, and neither a password field nor the
    // start of a bcrypt hash may appear for the remaining accounts.
    auto [status, list] = listWith(admin_token_);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(list.find("\"dora\""), std::string::npos) << list;
    EXPECT_EQ(list.find("password"), std::string::npos) << list;
    EXPECT_EQ(list.find("$2a$"), std::string::npos) << list;
}

// The server a second time, with its Redis traffic through a gate, so that a test can stop a
// login at its session write, after the account was read and the password compared, and put
// other requests in between.
struct GatedServer {
    // It uses the same database and the same Redis as the suite's server, so changes sent through
    // call() reach the same accounts and sessions without passing the gate.
    explicit GatedServer(std::uint16_t redis_port)
        : gate(redis_port),
          server(testsupport::ServerEnv(kDatabase, gate.addr(), testsupport::FreePort())) {}

    // A login with the password "password1", on a thread of its own.
    std::future<std::optional<RawReply>> StartLogin(const std::string& name) {
        // launch::async is needed because a deferred call would not start before get(), and the
        // gate would wait for a command that is never sent. The name is copied for the new thread,
        // while `this` must outlive the future.
        return std::async(std::launch::async, [this, name] {
            return server.Call("POST", "/api/auth/login", credentials(name, "password1"));
        });
    }

    // A login that runs `during` while it waits to store the session of account `id`; nullopt
    // when the login never came that far.
    std::optional<RawReply> LoginAround(const std::string& name,
                                        const std::string& id,
                                        const std::function<void()>& during) {
        // The hold is set before the login starts; otherwise the session write could pass before
        // the gate watches for it.
        const std::uint64_t set = gate.Hold({"set", "session:" + id});
        auto pending = StartLogin(name);
        const bool held = gate.WaitHeld(set, std::chrono::seconds(10));
        if (held) during();
        // Released even when nothing was held in time, since a login that arrives late would
        // otherwise block and pending.get() with it.
        gate.Release(set);
        auto login = pending.get();
        EXPECT_TRUE(held) << "the login never stored its session";
        return held ? login : std::nullopt;
    }

    // Members are built in this order and destroyed in reverse: the server's environment needs
    // gate.addr(), and the server has to be gone before the gate its Redis traffic runs through.
    testsupport::RedisGate gate;
    ApiServer server;
};

// A refusal carries no token and gives an empty string, which the caller treats as nothing to try
// out.
std::string tokenIn(const std::string& login_reply) {
    static const std::regex token(R"re("token":"([A-Za-z0-9_.-]+)")re");
    std::smatch m;
    return std::regex_search(login_reply, m, token) ? m[1].str() : std::string();
}

// A deletion or demotion that answers while a login is between reading the account and storing
// its session has revoked the account's session before the login stores its own; the token
// minted from the old row must not work all the same.
TEST_F(AccountsApiTest, ChangeDuringLoginLeavesNoTokenOfTheOldRow) {
    // Both accounts may come from an earlier test, so nothing is assumed about their role: hal is
    // made an administrator next, because the old row needs rights that a demotion can take away.
    const std::string hal = account("hal"), dee = account("dee");
    auto promote =
        call("PATCH", "/api/users/" + hal + "/role", R"({"role":"admin"})", admin_token_);
    ASSERT_TRUE(promote && promote->status == 200);
    GatedServer gated(redis_->port());
    ASSERT_TRUE(gated.server.listening()) << gated.server.process().Stderr();

    struct Case {
        const char* name;
        std::string account, id;
        std::string method, path, body;  // the change made while the login waits
        int change_status;
        std::string use_method, use_path;  // a route that the rights of the old row open
        bool row_unchanged;                // so the login may go through
    };
    // The order counts: the first row needs hal as administrator and leaves it so, the second
    // demotes it. The first is also the control, showing that a held login succeeds when the
    // change concerns another id. dee is a plain user, so its token is tried on logout instead of
    // the account list.
    const Case cases[] = {
        {"another id deleted", "hal", hal, "DELETE", "/api/users/999999", "", 204, "GET",
         "/api/users", true},
        {"demoted", "hal", hal, "PATCH", "/api/users/" + hal + "/role", R"({"role":"user"})", 200,
         "GET", "/api/users", false},
        {"deleted", "dee", dee, "DELETE", "/api/users/" + dee, "", 204, "POST", "/api/auth/logout",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda fills this on the test's own thread while the login waits on another. It
        // stays empty when the login never reached the gate, and the assertion below then ends the
        // test.
        std::optional<RawReply> change;
        auto login = gated.LoginAround(
            c.account, c.id, [&] { change = call(c.method, c.path, c.body, admin_token_); });
        ASSERT_TRUE(change && login);
        EXPECT_EQ(change->status, c.change_status) << change->body;

        const std::string token = tokenIn(login->body);
        if (c.row_unchanged) {
            EXPECT_EQ(login->status, 200) << login->body;
            EXPECT_EQ(session(c.id), token);
            auto use = call(c.use_method, c.use_path, {}, token);
            ASSERT_TRUE(use);
            EXPECT_EQ(use->status, 200) << use->body;
            continue;
        }
        // Answered like any login of an account that is not there.
        EXPECT_EQ(std::make_pair(login->status, login->body), std::make_pair(401, kBadCredentials));
        // Checked before the token is used, since a logout that got through would remove it.
        EXPECT_EQ(session(c.id), "") << "a session outlived the change";
        if (!token.empty()) {
            auto use = call(c.use_method, c.use_path, {}, token);
            ASSERT_TRUE(use);
            EXPECT_EQ(std::make_pair(use->status, use->body), std::make_pair(401, kNoSession));
        }
    }
}

// A login that stored its session after the stale one did, with the new rights, keeps it. The
// stale login is held twice: at its session write until the demotion has answered, then at its
// removal of that session (a compare-and-delete script) until the new login is done.
TEST_F(AccountsApiTest, StaleLoginRemovesOnlyItsOwnSession) {
    const std::string hal = account("hal");
    auto promote =
        call("PATCH", "/api/users/" + hal + "/role", R"({"role":"admin"})", admin_token_);
    ASSERT_TRUE(promote && promote->status == 200);
    GatedServer gated(redis_->port());
    ASSERT_TRUE(gated.server.listening()) << gated.server.process().Stderr();

    // Held by the exact key, so just hal's session write stops here.
    const std::uint64_t set = gated.gate.Hold({"set", "session:" + hal});
    auto pending = gated.StartLogin("hal");
    const bool set_held = gated.gate.WaitHeld(set, std::chrono::seconds(10));
    std::optional<RawReply> demote;
    std::uint64_t removal = 0;
    bool removal_held = false;
    std::string fresh;
    if (set_held) {
        demote = call("PATCH", "/api/users/" + hal + "/role", R"({"role":"user"})", admin_token_);
        // This hold is placed while the stale login still waits at its session write, so its
        // removal script cannot slip past. The demotion went through the other server, which does
        // not use the gate.
        removal = gated.gate.Hold({"eval"});
        gated.gate.Release(set);
        removal_held = gated.gate.WaitHeld(removal, std::chrono::seconds(10));
        // The new login also goes through the other server and is not held. Its token says "user"
        // where the stale one says "admin", so the two differ even within the same second.
        if (removal_held) fresh = loginToken("hal", "password1");
    }
    // In the normal run this hold was released above. The repeat covers a login that did not
    // arrive in time and would otherwise keep pending.get() waiting; removal is 0 when no second
    // hold was placed.
    gated.gate.Release(set);
    if (removal != 0) gated.gate.Release(removal);
    auto stale = pending.get();
    ASSERT_TRUE(set_held && removal_held) << "the stale login did not come to both steps";
    ASSERT_TRUE(demote && stale);
    EXPECT_EQ(demote->status, 200);
    EXPECT_EQ(std::make_pair(stale->status, stale->body), std::make_pair(401, kBadCredentials));
    // The script compares before it deletes: it finds the new login's token instead of the stale
    // one and leaves it in place.
    EXPECT_EQ(session(hal), fresh);
    // 403 and not 401: the session is alive, but it carries the rights of the demoted row.
    EXPECT_EQ(listWith(fresh), std::make_pair(403, kNotAdmin));
}

// A login that cannot read its account again cannot vouch for its token: it fails as the storage
// failure it is, and leaves no session behind.
TEST_F(AccountsApiTest, LoginThatCannotReadItsAccountAgainFails) {
    const std::string hal = account("hal");
    GatedServer gated(redis_->port());
    ASSERT_TRUE(gated.server.listening()) << gated.server.process().Stderr();
    // The account was read before the login reached the gate, so hiding the table now breaks just
    // the second read. Sql gives an empty string for a statement that succeeds without output.
    auto login = gated.LoginAround("hal", hal, [] {
        EXPECT_EQ(testsupport::Sql(kDatabase, "RENAME TABLE users TO users_away"), "");
    });
    // The table is put back before the login is checked, because a failed ASSERT leaves the test
    // and the following ones need the table.
    ASSERT_EQ(testsupport::Sql(kDatabase, "RENAME TABLE users_away TO users"), "");
    ASSERT_TRUE(login);
    EXPECT_EQ(std::make_pair(login->status, login->body), std::make_pair(401, kTokenFailed));
    EXPECT_EQ(session(hal), "");
}

TEST_F(AccountsApiTest, ConcurrentRegistrationsOfOneNameLetOneIn) {
    const std::string body = credentials("twin", "password1");
    // The request is built in advance so that both connections can send it before either reply is
    // read.
    std::string request =
        "POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    RawClient a(server_->port(), 10000), b(server_->port(), 10000);
    ASSERT_TRUE(a.connected() && b.connected());
    // Both name checks run before either hash is done, so both pass them.
    ASSERT_TRUE(a.Send(request) && b.Send(request));
    auto ra = a.ReadReply(), rb = b.ReadReply();
    ASSERT_TRUE(ra && rb);
    std::vector<std::pair<int, std::string>> got{{ra->status, ra->body}, {rb->status, rb->body}};
    // Either connection may win, so the replies are sorted; pairs compare by status first, which
    // puts 201 ahead of 409.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], std::make_pair(201, message("회원가입이 완료되었습니다")));
    // The MySQL text shows that the loser passed the name check and was stopped by the unique
    // index, which is what guarantees a single row here.
    EXPECT_EQ(got[1],
              std::make_pair(409, error("Error 1062 (23000): Duplicate entry 'twin' for key "
                                        "'idx_users_username'")));
    EXPECT_EQ(testsupport::Sql(kDatabase, "SELECT COUNT(*) FROM users WHERE username = 'twin'"),
              "1");
}

// A missing name costs one bcrypt comparison like a wrong password does. The bound is a ratio
// of the two, loose enough for a busy machine: without the comparison it would be about 1:50.
TEST_F(AccountsApiTest, UnknownNameTakesAsLongAsAWrongPassword) {
    // The fastest of three runs is taken because other load on the machine can only add time, so
    // the minimum lies closest to the real cost.
    auto fastest = [](std::string_view name) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto r = call("POST", "/api/auth/login", credentials(name, "not-the-password"));
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(r && r->body == kBadCredentials);
        }
        return best;
    };
    auto wrong_password = fastest("admin");
    auto unknown_name = fastest("no-such-account");
    // An unknown name must take more than half as long as a wrong password. With 50 ms for the
    // wrong password, 26 ms passes (52 > 50), while 1 ms without the comparison would fail (2 <
    // 50). A slower unknown name passes too.
    EXPECT_GT(unknown_name * 2, wrong_password)
        << std::chrono::duration_cast<std::chrono::microseconds>(unknown_name).count() << " us vs "
        << std::chrono::duration_cast<std::chrono::microseconds>(wrong_password).count() << " us";
}

TEST_F(AccountsApiTest, ZeroLifetimeGivesAnExpiredTokenAndASessionWithoutExpiry) {
    registerAccount("zed", "password1");
    std::string id = column("zed", "id");
    // A second server with its own port works on the same database and Redis; zero hours is set in
    // its environment alone, so the suite's server keeps its lifetime.
    auto env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    env["JWT_EXPIRY_HOURS"] = "0";
    ApiServer zero(env);
    ASSERT_TRUE(zero.listening()) << zero.process().Stderr();
    auto login = zero.Call("POST", "/api/auth/login", credentials("zed", "password1"));
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    // Taken from Redis and not from the reply, which also shows that the login stored a session.
    std::string token = session(id);
    auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u);
    static const std::regex times(R"("exp":(\d+),"iat":(\d+)\}$)");
    std::smatch m;
    std::string payload = unb64(parts[1]);
    ASSERT_TRUE(std::regex_search(payload, m, times)) << payload;
    // Zero hours add nothing to the login time, so exp equals iat.
    EXPECT_EQ(m[1].str(), m[2].str());
    // Redis answers -1 for a key that exists without an expiry; a missing key would give -2.
    EXPECT_EQ(redis_->Cli("TTL session:" + id), "-1");
    auto r = zero.Call("POST", "/api/auth/logout", {}, token);
    ASSERT_TRUE(r);
    // The token equals the stored session, yet it is refused as invalid, so its exp is what
    // counts. The request may fall in the same second as the login, so an exp equal to the current
    // time must already count as expired.
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kInvalid);
}

TEST_F(AccountsApiTest, FlushedSessionsRefuseTokensUntilTheNextLogin) {
    // Shows that the token works first, so the refusal after the flush can be put down to the
    // missing session.
    ASSERT_EQ(listWith(admin_token_).first, 200);
    EXPECT_EQ(redis_->Cli("FLUSHDB"), "OK");
    EXPECT_EQ(listWith(admin_token_), std::make_pair(401, kNoSession));
    admin_token_ = loginToken("admin", kAdminPassword);
    EXPECT_EQ(listWith(admin_token_).first, 200);
}

// The session store refusing a command, or gone: failures are reported, never hidden.
TEST_F(AccountsApiTest, SessionStoreFailuresAreReported) {
    registerAccount("sid", "password1");
    std::string id = column("sid", "id");
    std::string sid = loginToken("sid", "password1");

    // Taking DEL away from the default Redis user makes session removal fail while reads and
    // writes still work. The replies are collected first and checked after the right is given
    // back, so a failed assertion cannot leave it missing for later tests.
    ASSERT_EQ(redis_->Cli("ACL SETUSER default -del"), "OK");
    auto logout = call("POST", "/api/auth/logout", {}, sid);
    auto role = call("PATCH", "/api/users/" + id + "/role", R"({"role":"admin"})", admin_token_);
    auto del = call("DELETE", "/api/users/" + id, {}, admin_token_);
    ASSERT_EQ(redis_->Cli("ACL SETUSER default +del"), "OK");
    ASSERT_TRUE(logout && role && del);
    EXPECT_EQ(std::make_pair(logout->status, logout->body),
              std::make_pair(500, error("로그아웃에 실패했습니다")));
    EXPECT_EQ(std::make_pair(role->status, role->body),
              std::make_pair(500, error("권한 변경에 실패했습니다")));
    EXPECT_EQ(std::make_pair(del->status, del->body),
              std::make_pair(500, error("유저 삭제에 실패했습니다")));
    // The rows changed but the session stayed: the failure says the job is not done, and the
    // same request again finishes it.
    EXPECT_EQ(session(id), sid);
    // CONCAT joins the role and the deletion flag into one value: "admin 1" means that both the
    // role change and the deletion reached the database although each was answered with 500.
    EXPECT_EQ(column("sid", "CONCAT(role, ' ', deleted_at IS NOT NULL)"), "admin 1");
    auto retry = call("DELETE", "/api/users/" + id, {}, admin_token_);
    ASSERT_TRUE(retry);
    // The row was already marked as deleted, but the repeated request still removes the session,
    // so a retry can complete the job.
    EXPECT_EQ(retry->status, 204);
    EXPECT_EQ(session(id), "");

    // Without SET the password check still succeeds, but the new session cannot be stored, so the
    // login has to fail as a whole instead of handing out a token.
    ASSERT_EQ(redis_->Cli("ACL SETUSER default -set"), "OK");
    auto refused = call("POST", "/api/auth/login", credentials("admin", kAdminPassword));
    ASSERT_EQ(redis_->Cli("ACL SETUSER default +set"), "OK");
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::make_pair(refused->status, refused->body), std::make_pair(401, kTokenFailed));
    EXPECT_EQ(listWith(admin_token_).first, 200) << "the earlier session is left as it was";

    // With Redis gone, login reports that no token could be made, and the guard treats a session
    // it cannot look up as missing: the request is refused, not let through.
    redis_->Stop();
    auto down = call("POST", "/api/auth/login", credentials("admin", kAdminPassword));
    auto guarded = call("GET", "/api/users", {}, admin_token_);
    // Started again before the assertions, because a failure there ends the test while others may
    // still need the store.
    redis_->Start();
    ASSERT_TRUE(down && guarded);
    EXPECT_EQ(std::make_pair(down->status, down->body), std::make_pair(401, kTokenFailed));
    EXPECT_EQ(std::make_pair(guarded->status, guarded->body), std::make_pair(401, kNoSession));

    // The restarted store lost every session; a new login works again.
    admin_token_ = loginToken("admin", kAdminPassword);
    EXPECT_EQ(listWith(admin_token_).first, 200);
}

}  // namespace
