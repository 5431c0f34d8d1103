/*
 * Runs a real server for the content API tests and takes its replies apart. Suite set-up prepares
 * the database, starts Redis and then the server, and obtains both tokens, which static members
 * keep for the tests that follow. A test sends requests through call, turns JSON replies into
 * Fields with Record or Records, and looks behind the API with sql. Each test starts from empty
 * tables, while the server and the tokens carry over.
 */
#pragma once

// One real server for the whole binary, an administrator token and a plain user's token made
// once (bcrypt is slow), and tables emptied before each test.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/api_server.h"
#include "support/services.h"

namespace contenttest {

inline constexpr char kDatabase[] = "api_content";

// A rendered record: its keys in the order they were written, every value as text.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns the first value under the key. A missing key is recorded as a failure and yields empty
// text, so a comparison with empty text cannot hide it.
inline std::string Get(const Fields& f, std::string_view key) {
    for (const auto& [k, v] : f) {
        if (k == key) return v;
    }
    ADD_FAILURE() << "no key " << key;
    return {};
}

inline std::vector<std::string> Keys(const Fields& f) {
    std::vector<std::string> out;
    for (const auto& kv : f) out.push_back(kv.first);
    return out;
}

// Copies everything into strings of its own, since simdjson's elements point into the parser,
// which Record and Records destroy on return. The order is kept so that tests can check it through
// Keys.
inline Fields ObjectFields(simdjson::dom::object obj) {
    Fields out;
    for (auto [key, value] : obj) {
        std::string text;
        if (value.is_string()) {
            text = std::string(value.get_string().value());
        } else if (value.is_uint64() || value.is_int64()) {
            text = std::to_string(value.get_uint64().value());
        } else {
            // Null, booleans, fractions and nested values end up here; the key is still added,
            // with empty text.
            ADD_FAILURE() << "unexpected value for " << key;
        }
        out.emplace_back(std::string(key), std::move(text));
    }
    return out;
}

inline Fields Record(const std::string& json) {
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    if (parser.parse(json).get(obj) != simdjson::SUCCESS) {
        ADD_FAILURE() << "not an object: " << json;
        return {};
    }
    return ObjectFields(obj);
}

inline std::vector<Fields> Records(const std::string& json) {
    simdjson::dom::parser parser;
    simdjson::dom::array arr;
    if (parser.parse(json).get(arr) != simdjson::SUCCESS) {
        ADD_FAILURE() << "not an array: " << json;
        return {};
    }
    std::vector<Fields> out;
    for (auto item : arr) out.push_back(ObjectFields(item.get_object().value()));
    return out;
}

// Milliseconds since the epoch of an RFC 3339 UTC text such as 2024-05-06T01:02:03.45Z; the
// server runs with TZ=UTC.
inline std::int64_t Millis(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr) {
        ADD_FAILURE() << "not a time: " << text;
        return 0;
    }
    std::int64_t ms = static_cast<std::int64_t>(timegm(&tm)) * 1000;
    if (*rest == '.') {
        int scale = 100;
        // Each digit weighs a tenth of the one before: .45 adds 4 * 100 + 5 * 10 = 450. After
        // three digits scale is 0, so .4567 adds 456 and the last digit is dropped.
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) ms += (*rest - '0') * scale;
    }
    // The rest must be exactly Z, so an offset such as +09:00 fails here.
    EXPECT_STREQ(rest, "Z") << text;
    return ms;
}

// The message is not escaped, so it must hold no quote, backslash or control character.
inline std::string ErrorBody(const std::string& message) {
    return "{\"error\":\"" + message + "\"}";
}

class ContentApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis_ = std::make_unique<testsupport::RedisServer>();
        // Redis has to exist first because the server's environment carries its address.
        server_ = std::make_unique<testsupport::ApiServer>(
            testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort()));
        ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
        admin_token_ = login("admin", std::string(testsupport::kTestAdminPassword));
        auto reg = server_->Call("POST", "/api/auth/register",
                                 R"({"username":"reader","password":"reader-pw"})");
        ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : "no reply");
        user_token_ = login("reader", "reader-pw");
    }
    static void TearDownTestSuite() {
        // The server goes before the Redis it was started with.
        server_.reset();
        redis_.reset();
    }

    void SetUp() override {
        // A failed ASSERT in the suite set-up leaves only that function, so a test without an
        // administrator token is stopped here.
        ASSERT_FALSE(admin_token_.empty());
        testsupport::Sql(kDatabase, "DELETE FROM announcements; DELETE FROM infos");
    }

    static std::string login(const std::string& name, const std::string& password) {
        auto r = server_->Call("POST", "/api/auth/login",
                               R"({"username":")" + name + R"(","password":")" + password + "\"}");
        if (!r || r->status != 200) {
            ADD_FAILURE() << "login of " << name << ": " << (r ? r->body : "no reply");
            return {};
        }
        simdjson::dom::parser parser;
        std::string_view token;
        EXPECT_EQ(parser.parse(r->body)["token"].get(token), simdjson::SUCCESS);
        // Copied because the view points into the parser, which ends with this function.
        return std::string(token);
    }

    // A request as the administrator unless another token is given; fails the test on silence.
    static testsupport::RawReply call(std::string_view method,
                                      std::string_view path,
                                      std::string_view body = {},
                                      std::optional<std::string_view> token = std::nullopt) {
        // An empty token counts as given, so passing "" keeps the administrator's token out; only
        // an absent one falls back to it.
        auto r = server_->Call(method, path, body, token.value_or(admin_token_));
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": no reply";
            return {};
        }
        return *r;
    }

    // The client's tab-separated output without its last line feed.
    static std::string sql(const std::string& sql) {
        std::string out = testsupport::Sql(kDatabase, sql);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::unique_ptr<testsupport::RedisServer> redis_;
    static std::unique_ptr<testsupport::ApiServer> server_;
    static std::string admin_token_;
    static std::string user_token_;
};

// Being inline, these definitions may appear in several source files that include the header.
inline std::unique_ptr<testsupport::RedisServer> ContentApi::redis_;
inline std::unique_ptr<testsupport::ApiServer> ContentApi::server_;
inline std::string ContentApi::admin_token_;
inline std::string ContentApi::user_token_;

}  // namespace contenttest
