/*
 * Runs ReadConfig and ReadSettings against the real process environment and a temporary .env file,
 * and checks the fields, warnings and exits that result. The fixture clears the variables in
 * kVariables before a test and restores them after it, so the defaults seen do not depend on the
 * shell that started the run. Passes of a table loop share one environment, so each sets or unsets
 * again what it relies on. Reading has side effects: values from the file enter the environment,
 * and a missing required setting ends the process, which is why those cases run as death tests.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/processors.h"

namespace config {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp stores the old values in this order and TearDown puts them back by index. A variable that
// a test sets, or that ReadConfig takes from a file, must be listed here, or it would leak into
// later tests.
const char* const kVariables[] = {
    "APP_PORT",
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "REDIS_ADDR",
    "REDIS_PASSWORD",
    "JWT_SECRET",
    "JWT_EXPIRY_HOURS",
    "ADMIN_USERNAME",
    "ADMIN_PASSWORD",
    "CORS_ALLOWED_ORIGIN",
    "HTTP_READ_TIMEOUT",
    "HTTP_WRITE_TIMEOUT",
    "DB_MAX_CONNS",
    "METRICS_ADDR",
    "SHUTDOWN_TIMEOUT",
    "REDIS_SENTINELS",
    "REDIS_MASTER_NAME",
    "REDIS_SENTINEL_PASSWORD",
    "WORKER_THREADS",
    "TRUSTED_PROXIES",
    "LOGIN_ADDRESS_FAILURES",
    "LOGIN_ADDRESS_WINDOW",
    "LOGIN_NAME_FAILURES",
    "LOGIN_NAME_WINDOW",
    "LOGIN_KNOWN_SECONDS",
    "BCRYPT_MAX_WAIT",
    "APP_HOST",
    "LOG_FORMAT",
    "REQUEST_LOG",
};

// Thirty-two connections per processor this process may use, never more than 128.
std::int64_t defaultMaxConns() {
    // One processor gives 32 and three give 96; from four on the result stays at 128. The count is
    // widened to 64 bits before the multiplication.
    return std::min<std::int64_t>(32 * static_cast<std::int64_t>(common::UsableProcessors().count),
                                  128);
}

// Starts each test from an environment without any setting and puts the old one back after.
class ConfigTest : public ::testing::Test {
protected:
    // Saves and then clears each variable in one pass, so the test body begins with nothing set,
    // not even the required secrets.
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The text is copied before the unsetenv below, since the pointer from getenv may not
            // outlive that call. nullopt keeps "was not set" apart from "was set to empty", a
            // difference EnvironmentWinsOverFile shows to matter.
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        // The process id keeps test processes that run at the same time from sharing one file.
        env_file_ = ::testing::TempDir() + "quarn_config_" + std::to_string(::getpid()) + ".env";
        // A run that died early may have left a file under the same id. Tests that never call
        // writeEnvFile rely on the path not existing, which ReadConfig must accept.
        std::remove(env_file_.c_str());
    }

    void TearDown() override {
        std::remove(env_file_.c_str());
        // The index pairs saved_ with kVariables. Variables that were unset before are unset
        // again, which also removes those ReadConfig added from a file.
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before ReadConfig opens it; binary mode keeps line ends as given.
    void writeEnvFile(const std::string& text) {
        std::ofstream(env_file_, std::ios::binary) << text;
    }

    // Sets the two settings without which ReadConfig exits the process. The secret is 16 bytes
    // long, short enough to draw a length warning, so the warnings test replaces it.
    void setRequired() {
        ::setenv("JWT_SECRET", "jwt-secret-value", 1);
        ::setenv("ADMIN_PASSWORD", "admin-password-value", 1);
    }

    // Only a path: the file itself exists once writeEnvFile has run.
    std::string env_file_;

private:
    // Entry i holds the former value of kVariables[i], so the two must stay equally long and in
    // the same order.
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(ConfigTest, OnlyRequiredSetGivesEveryDefault) {
    setRequired();
    // The values are matched to fields by position, in the order Config declares them, so a new
    // field needs its value at the same place here and in the next test. The defaults for timeouts
    // and windows are in seconds: 30 * 24 * 3600 is thirty days.
    Config want{"8080",
                "localhost",
                "3306",
                "root",
                "",
                "quarn",
                "localhost:6379",
                "",
                "jwt-secret-value",
                24,
                "admin",
                "admin-password-value",
                "https://quarn.example",
                60,
                60,
                defaultMaxConns(),
                "",
                15,
                "",
                "",
                "",
                0,
                "",
                20,
                60,
                10,
                900,
                30 * 24 * 3600,
                5,
                "",
                "text",
                "all"};
    EXPECT_EQ(ReadConfig(env_file_), want);
}

// The numbers given to integer fields all differ, so two fields swapped by mistake cannot go
// unnoticed. setRequired is not called: both secrets come from the file too.
TEST_F(ConfigTest, EveryVariableReachesItsField) {
    writeEnvFile(
        "APP_PORT=1\nDB_HOST=h\nDB_PORT=2\nDB_USER=u\nDB_PASSWORD=p\nDB_NAME=n\nREDIS_ADDR=r:3\n"
        "REDIS_PASSWORD=rp\nJWT_SECRET=s\nJWT_EXPIRY_HOURS=5\nADMIN_USERNAME=au\n"
        "ADMIN_PASSWORD=ap\nCORS_ALLOWED_ORIGIN=https://o.example\nHTTP_READ_TIMEOUT=7\n"
        "HTTP_WRITE_TIMEOUT=8\nDB_MAX_CONNS=9\nMETRICS_ADDR=m:9\nSHUTDOWN_TIMEOUT=10\n"
        "REDIS_SENTINELS=a:1,b:2\nREDIS_MASTER_NAME=mn\nREDIS_SENTINEL_PASSWORD=sp\n"
        "WORKER_THREADS=11\nTRUSTED_PROXIES=10.0.0.0/8\nLOGIN_ADDRESS_FAILURES=12\n"
        "LOGIN_ADDRESS_WINDOW=13\nLOGIN_NAME_FAILURES=14\nLOGIN_NAME_WINDOW=15\n"
        "LOGIN_KNOWN_SECONDS=16\nBCRYPT_MAX_WAIT=17\nAPP_HOST=127.0.0.2\nLOG_FORMAT=JSON\n"
        "REQUEST_LOG=errors\n");
    // The one value that does not come back as written is LOG_FORMAT: JSON is read as json.
    Config want{"1",
                "h",
                "2",
                "u",
                "p",
                "n",
                "r:3",
                "rp",
                "s",
                5,
                "au",
                "ap",
                "https://o.example",
                7,
                8,
                9,
                "m:9",
                10,
                "a:1,b:2",
                "mn",
                "sp",
                11,
                "10.0.0.0/8",
                12,
                13,
                14,
                15,
                16,
                17,
                "127.0.0.2",
                "json",
                "errors"};
    EXPECT_EQ(ReadConfig(env_file_), want);
}

TEST_F(ConfigTest, EnvironmentWinsOverFile) {
    struct Case {
        const char* label;
        std::optional<std::string> env;  // DB_HOST in the process environment; nullopt: unset
        std::string want_field;
        std::string want_env;  // DB_HOST afterwards
    };
    // An empty variable still counts as set, so the file does not replace it; the empty text then
    // yields the default localhost. The field and the variable therefore differ in that row.
    const Case cases[] = {
        {"unset: file applies", std::nullopt, "filehost", "filehost"},
        {"empty: file skipped, fallback", "", "localhost", ""},
        {"set: environment kept", "envhost", "envhost", "envhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setRequired();
        // Set or unset on every pass, because the first one leaves filehost in the environment
        // after ReadConfig applied the file.
        if (c.env) {
            ::setenv("DB_HOST", c.env->c_str(), 1);
        } else {
            ::unsetenv("DB_HOST");
        }
        writeEnvFile("DB_HOST=filehost\n");
        EXPECT_EQ(ReadConfig(env_file_).db_host, c.want_field);
        // Shows that a value from the file is written to the process environment, and that one
        // already there, even empty, is left as it was.
        const char* after = std::getenv("DB_HOST");
        EXPECT_EQ(after ? std::string(after) : "<unset>", c.want_env);
    }
}

TEST_F(ConfigTest, MalformedFileAppliesNothing) {
    setRequired();
    // The dash in the name on the third line spoils the whole file, so the two good lines before
    // it must not take effect either.
    writeEnvFile("APP_PORT=9999\nDB_NAME=other\nKEY-1=x\n");
    Config got = ReadConfig(env_file_);
    EXPECT_EQ(got.app_port, "8080");
    EXPECT_EQ(got.db_name, "quarn");
    // Checking the fields alone would miss a value that reached the environment before the error
    // was found.
    EXPECT_EQ(std::getenv("APP_PORT"), nullptr);
}

TEST_F(ConfigTest, ExpiryHours) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // Unlike the other numbers, this one may carry a sign. Text that is not a whole number gives
    // 0, while empty text gives the default 24. Values are held within 2562047 on either side:
    // 2562048 becomes 2562047, and even 9223372036854775808, one more than a signed 64-bit integer
    // holds, is capped rather than treated as bad text.
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-3", -3},
        {"0", 0},
        {"12h", 0},
        {" 12", 0},
        {"12 ", 0},
        {"1.5", 0},
        {"+", 0},
        {"-", 0},
        {"--1", 0},
        {"", 24},
        {"2562047", 2562047},
        {"2562048", 2562047},
        {"-2562048", -2562047},
        {"9223372036854775808", 2562047},
        {"99999999999999999999", 2562047},
        {"-99999999999999999999", -2562047},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setRequired();
        ::setenv("JWT_EXPIRY_HOURS", c.text, 1);
        EXPECT_EQ(ReadConfig(env_file_).jwt_expiry_hours, c.want);
    }
}

// A limit is whole seconds, 0 turning it off; text that is not a plain number keeps the default
// rather than dropping the limit.
TEST_F(ConfigTest, HttpTimeouts) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // Here a sign makes the text invalid, so +5 gives 60 and not 5. Leading zeros are read as
    // decimal, and a number too long for 64 bits is capped at 1000000000 instead of falling back
    // to 60.
    const Case cases[] = {
        {"30", 30},
        {"0", 0},
        {"007", 7},
        {"", 60},
        {"-5", 60},
        {"+5", 60},
        {"5s", 60},
        {" 5", 60},
        {"1.5", 60},
        {"1000000000", 1000000000},
        {"1000000001", 1000000000},
        {"99999999999999999999999", 1000000000},
    };
    for (const char* name : {"HTTP_READ_TIMEOUT", "HTTP_WRITE_TIMEOUT"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + "=" + c.text);
            setRequired();
            ::setenv(name, c.text, 1);
            Config got = ReadConfig(env_file_);
            // Both variables go through the same table, so this picks the field that should have
            // changed.
            bool read = std::string_view(name) == "HTTP_READ_TIMEOUT";
            EXPECT_EQ(read ? got.http_read_timeout : got.http_write_timeout, c.want);
            // The other timeout must keep its default. That holds for the second variable only
            // because each pass unsets the name it set.
            EXPECT_EQ(read ? got.http_write_timeout : got.http_read_timeout, 60);
            ::unsetenv(name);
        }
    }
}

// The stop's limit reads like the others, but its own default of 15 seconds holds for bad text,
// and 0 is a real value (cut off at once), not the default.
TEST_F(ConfigTest, ShutdownTimeout) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // A trailing blank is enough to make "60 " bad text, which gives 15. A number that is merely
    // too large is capped, not refused.
    const Case cases[] = {
        {"30", 30}, {"0", 0},    {"", 15},    {"-1", 15},
        {"5s", 15}, {"60 ", 15}, {"1.5", 15}, {"99999999999999999999999", 1000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("SHUTDOWN_TIMEOUT=") + c.text);
        setRequired();
        ::setenv("SHUTDOWN_TIMEOUT", c.text, 1);
        Config got = ReadConfig(env_file_);
        EXPECT_EQ(got.shutdown_timeout, c.want);
        // A bad value for this setting must not disturb the HTTP limit, which has a default of its
        // own.
        EXPECT_EQ(got.http_read_timeout, 60);
        ::unsetenv("SHUTDOWN_TIMEOUT");
    }
}

// A count of connections, capped at what a server could ever hold open; text that is not a
// positive count keeps the default rather than leave the server without a connection.
TEST_F(ConfigTest, DbMaxConns) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // In contrast to the timeouts, 0 falls back to the default here. Values above 100000 are
    // capped, so 100001 gives 100000. The default is computed from the machine's processors, so
    // the expected number varies between hosts.
    const Case cases[] = {
        {"1", 1},
        {"64", 64},
        {"007", 7},
        {"", defaultMaxConns()},
        {"0", defaultMaxConns()},
        {"-5", defaultMaxConns()},
        {"+5", defaultMaxConns()},
        {" 5", defaultMaxConns()},
        {"5 ", defaultMaxConns()},
        {"1.5", defaultMaxConns()},
        {"100000", 100000},
        {"100001", 100000},
        {"99999999999999999999999", 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DB_MAX_CONNS=") + c.text);
        setRequired();
        ::setenv("DB_MAX_CONNS", c.text, 1);
        EXPECT_EQ(ReadConfig(env_file_).db_max_conns, c.want);
    }
}

// A fixed count of event loops, capped; anything that is not a positive count leaves it unset,
// so the server sizes itself from its processors.
TEST_F(ConfigTest, WorkerThreads) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // A result of 0 stands for unset, so bad text and a written 0 look the same. 1025 is cut to
    // 1024, as is a number too long for 64 bits, while 0x10 is refused, as only decimal digits
    // count.
    const Case cases[] = {
        {"1", 1},  {"4", 4},   {"007", 7}, {"1024", 1024}, {"1025", 1024},
        {"", 0},   {"0", 0},   {"-2", 0},  {"+2", 0},      {" 2", 0},
        {"2 ", 0}, {"2.5", 0}, {"two", 0}, {"0x10", 0},    {"99999999999999999999999", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("WORKER_THREADS=") + c.text);
        setRequired();
        ::setenv("WORKER_THREADS", c.text, 1);
        EXPECT_EQ(ReadConfig(env_file_).worker_threads, c.want);
    }
}

// The login limits and the hashing wait: 0 turns one off, text that is not a count keeps the
// default rather than switching the protection off.
TEST_F(ConfigTest, LoginLimits) {
    struct Case {
        const char* text;
        std::int64_t want;  // -1: the default
    };
    // -1 can mark the default because no row expects a negative result. A written 0 is kept as 0,
    // which is how it differs from bad text.
    const Case cases[] = {
        {"0", 0},   {"3", 3},    {"007", 7},  {"", -1},
        {"-1", -1}, {"1.5", -1}, {"ten", -1}, {"99999999999999999999", 1'000'000'000}};
    // A default-constructed Config supplies the fallbacks, so ReadConfig must fall back to the
    // same numbers as the struct's own initial values.
    const Config defaults;
    // Pairing each name with a pointer to its member lets one loop run the same rows against every
    // login limit and the hashing wait.
    const std::pair<const char*, std::int64_t Config::*> fields[] = {
        {"LOGIN_ADDRESS_FAILURES", &Config::login_address_failures},
        {"LOGIN_ADDRESS_WINDOW", &Config::login_address_window},
        {"LOGIN_NAME_FAILURES", &Config::login_name_failures},
        {"LOGIN_NAME_WINDOW", &Config::login_name_window},
        {"LOGIN_KNOWN_SECONDS", &Config::login_known_seconds},
        {"BCRYPT_MAX_WAIT", &Config::bcrypt_max_wait},
    };
    for (const auto& [name, field] : fields) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + "=" + c.text);
            setRequired();
            ::setenv(name, c.text, 1);
            EXPECT_EQ(ReadConfig(env_file_).*field, c.want < 0 ? defaults.*field : c.want);
            ::unsetenv(name);
        }
    }
}

// The required settings are checked after the file has been applied, so the file may give them.
TEST_F(ConfigTest, RequiredFromFile) {
    // setRequired is left out on purpose: after SetUp the file is the sole source of both values.
    // The quotes around them are not part of the result.
    writeEnvFile("JWT_SECRET='from file'\nADMIN_PASSWORD=\"pw\"\n");
    Config got = ReadConfig(env_file_);
    EXPECT_EQ(got.jwt_secret, "from file");
    EXPECT_EQ(got.admin_password, "pw");
}

// One line on standard error naming what is missing, and never a secret that is present.
TEST_F(ConfigTest, MissingRequiredIsFatal) {
    struct Case {
        const char* label;
        const char* secret;    // nullptr: unset
        const char* password;  // nullptr: unset
        const char* named;
        const char* not_named;
    };
    // An empty secret counts as missing, just like an unset one. Where both are missing, one
    // message must list both names in this order, so that row has no name left to exclude and uses
    // "-value" instead.
    const Case cases[] = {
        {"secret unset", nullptr, "admin-password-value", "JWT_SECRET", "ADMIN_PASSWORD"},
        {"secret empty", "", "admin-password-value", "JWT_SECRET", "ADMIN_PASSWORD"},
        {"password unset", "jwt-secret-value", nullptr, "ADMIN_PASSWORD", "JWT_SECRET"},
        {"both unset", nullptr, nullptr, "JWT_SECRET, ADMIN_PASSWORD", "-value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unsetenv("JWT_SECRET");
        ::unsetenv("ADMIN_PASSWORD");
        // Both variables were cleared just above, so nullptr leaves one truly unset and nothing
        // carries over from the pass before.
        if (c.secret) ::setenv("JWT_SECRET", c.secret, 1);
        if (c.password) ::setenv("ADMIN_PASSWORD", c.password, 1);
        // Exactly one line break in the error output: a second message, or one without its line
        // end, fails.
        auto one_line = ::testing::ResultOf(
            [](const std::string& err) { return std::count(err.begin(), err.end(), '\n'); }, 1);
        // The call runs in a child process, so its exit does not end the test run. Both sample
        // secrets end in "-value", so searching for that piece catches either of them in the
        // message.
        EXPECT_EXIT(ReadConfig(env_file_), ::testing::ExitedWithCode(1),
                    AllOf(one_line, HasSubstr(c.named), Not(HasSubstr(c.not_named)),
                          Not(HasSubstr("-value"))));
    }
}

// Sentinels serve many primaries: a list of them without the name of ours cannot be used.
TEST_F(ConfigTest, SentinelsWithoutMasterNameAreFatal) {
    // With the secrets in place, the missing master name is the only reason left to exit, and the
    // message must not blame JWT_SECRET.
    setRequired();
    ::setenv("REDIS_SENTINELS", "127.0.0.1:26379", 1);
    EXPECT_EXIT(ReadConfig(env_file_), ::testing::ExitedWithCode(1),
                AllOf(HasSubstr("REDIS_MASTER_NAME"), Not(HasSubstr("JWT_SECRET"))));
    ::setenv("REDIS_MASTER_NAME", "quarn", 1);
    // The same settings plus the name must be accepted; this call runs in the test process itself,
    // so another exit would end the whole run.
    EXPECT_EQ(ReadConfig(env_file_).redis_master_name, "quarn");
}

// Every setting that is not taken as written says so once, with its text and the value used;
// values that are taken but harmful say why. Settings left unset warn of nothing.
TEST_F(ConfigTest, WarningsNameTheSettingTheTextAndTheValueUsed) {
    struct Case {
        const char* name;  // nullptr: nothing set beyond the required settings
        const char* text;
        std::vector<std::string> warnings;
    };
    // Exactly 32 bytes, the shortest length that draws no warning, so the other rows see only
    // their own messages.
    const std::string long_secret(32, 'k');
    // The lists are compared in order: "24h" first reports the fallback to 0, then what 0 leads
    // to. The escape byte in the SHUTDOWN_TIMEOUT row must come out as the visible text \x1b, so
    // that printing the warning cannot control a terminal. For JWT_SECRET only the length is
    // given, never the text; a single blank counts as one byte.
    const Case cases[] = {
        {nullptr, nullptr, {}},
        {"HTTP_READ_TIMEOUT", "30", {}},
        {"JWT_EXPIRY_HOURS",
         "24h",
         {"JWT_EXPIRY_HOURS=\"24h\" is not a whole number; using 0",
          "JWT_EXPIRY_HOURS is 0: tokens are issued already expired, and sessions never expire"}},
        {"JWT_EXPIRY_HOURS",
         "-2",
         {"JWT_EXPIRY_HOURS is -2: tokens are issued already expired, and sessions never expire"}},
        {"JWT_EXPIRY_HOURS",
         "99999999",
         {"JWT_EXPIRY_HOURS=\"99999999\" is above the largest value taken; using 2562047"}},
        {"HTTP_WRITE_TIMEOUT", "1m", {"HTTP_WRITE_TIMEOUT=\"1m\" is not a whole number; using 60"}},
        {"SHUTDOWN_TIMEOUT",
         "\x1b[2J",
         {"SHUTDOWN_TIMEOUT=\"\\x1b[2J\" is not a whole number; using 15"}},
        {"DB_MAX_CONNS",
         "0",
         {"DB_MAX_CONNS=\"0\" would leave no connection; using " +
          std::to_string(defaultMaxConns())}},
        {"WORKER_THREADS", "two", {"WORKER_THREADS=\"two\" is not a whole number; using 0"}},
        {"WORKER_THREADS",
         "5000",
         {"WORKER_THREADS=\"5000\" is above the largest value taken; using 1024"}},
        {"JWT_SECRET",
         " ",
         {"JWT_SECRET is 1 bytes long; RFC 7518 asks for at least 32 bytes for HS256"}},
        {"JWT_SECRET",
         "0123456789abcdef0123456789abcde",
         {"JWT_SECRET is 31 bytes long; RFC 7518 asks for at least 32 bytes for HS256"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name + std::string("=") + c.text : "nothing");
        setRequired();
        ::setenv("JWT_SECRET", long_secret.c_str(), 1);
        // Must follow the setting of long_secret, since the JWT_SECRET rows replace it with a
        // shorter one.
        if (c.name) ::setenv(c.name, c.text, 1);
        EXPECT_EQ(ReadSettings(env_file_).warnings, c.warnings);
        if (c.name) ::unsetenv(c.name);
    }
}

}  // namespace
}  // namespace config
