#pragma once

// A private database per test process on the shared test server, so that tests of other
// modules and parallel runs of this binary never see each other's tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "async_fixture.h"
#include "database/mysql/db.h"
#include "database/mysql/statement_log.h"
#include "support/services.h"

namespace dbtest {

inline database::MySQLOptions ServerOptions(const std::string& database = "") {
    const auto& env = testsupport::ServicesEnv();
    return {env.at("DB_USER"), "", env.at("DB_HOST"), env.at("DB_PORT"), database};
}

// Statement-log entries as the sink received them.
class Captured final {
public:
    database::StatementLog Log() {
        return database::StatementLog([this](std::string_view e) {
            std::lock_guard lock(mu_);
            entries_.emplace_back(e);
        });
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(entries_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> entries_;
};

// The relational handle on a loop of its own, each operation run to its end on the calling
// thread: what a test needs to set tables up and look at them.
class Handle final {
public:
    explicit Handle(const database::MySQLOptions& options,
                    database::StatementLog log = database::StatementLog(),
                    std::size_t max_conns = 4)
        : db_(std::span(&loop_, 1), options, max_conns, std::move(log)) {}

    database::DB& db() { return db_; }
    asio::io_context& loop() { return io_; }

    template <class T>
    T Run(asio::awaitable<T> op) {
        return asynctest::Complete(io_, std::move(op));
    }

private:
    asio::io_context io_;
    asio::io_context* loop_ = &io_;
    database::DB db_;
};

// Every row of a query, each value as text and NULL as "NULL".
inline std::vector<std::vector<std::string>> Rows(Handle& db,
                                                  std::string_view sql,
                                                  std::size_t columns,
                                                  std::vector<database::Value> args = {}) {
    std::vector<database::FieldType> types(columns, database::FieldType::kText);
    std::vector<std::vector<std::string>> out;
    auto on_row = [&](const database::Row& row) {
        auto& r = out.emplace_back();
        for (std::size_t i = 0; i < columns; ++i) {
            r.push_back(row.IsNull(i) ? "NULL" : std::string(row.Text(i)));
        }
    };
    auto r = db.Run(db.db().Query({sql, args}, types, on_row, std::source_location::current()));
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    return out;
}

inline void MustExec(Handle& db, std::string_view sql) {
    auto r = db.Run(db.db().Exec({sql}, std::source_location::current()));
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
}

// A handle opened on `options`, or the reason it could not be.
inline common::Result<std::unique_ptr<Handle>> Open(
    const database::MySQLOptions& options,
    database::StatementLog log = database::StatementLog(),
    std::size_t max_conns = 4) {
    auto handle = std::make_unique<Handle>(options, std::move(log), max_conns);
    auto opened = handle->Run(handle->db().Open());
    if (!opened.ok()) return std::move(opened).error();
    return handle;
}

// A handle without a default database, for creating and dropping the test databases. Without
// it no test here can run, so an unreachable server ends the binary with the reason.
// Never destroyed, so that no test's end depends on the order of static destructors.
inline Handle& Admin() {
    static Handle* admin = [] {
        auto db = Open(ServerOptions());
        if (!db.ok()) {
            std::fprintf(stderr, "the test MariaDB cannot be reached: %s\n",
                         db.error().message.c_str());
            std::exit(1);
        }
        return db->release();
    }();
    return *admin;
}

// The ids of the sessions that use `database`, as the server lists them.
inline std::vector<std::string> Sessions(const std::string& database) {
    std::vector<std::string> ids;
    for (const auto& row : Rows(Admin(),
                                "SELECT id FROM information_schema.processlist WHERE db = ? AND "
                                "id <> CONNECTION_ID() ORDER BY id",
                                1, {database})) {
        ids.push_back(row[0]);
    }
    return ids;
}

// Runs under Asia/Seoul against a server whose zone is UTC, so that any confusion of local and
// server time shows as a nine-hour shift.
class DatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "Asia/Seoul", 1);
        tzset();
        MustExec(Admin(), "SET GLOBAL time_zone = '+00:00'");
    }

    void SetUp() override {
        name_ = "quarn_dbtest_" + std::to_string(getpid());
        MustExec(Admin(), "DROP DATABASE IF EXISTS " + name_);
        MustExec(Admin(),
                 "CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        auto db = Open(ServerOptions(name_), log_.Log());
        ASSERT_TRUE(db.ok()) << db.error().message;
        handle_ = std::move(*db);
    }

    void TearDown() override {
        handle_.reset();
        MustExec(Admin(), "DROP DATABASE IF EXISTS " + name_);
    }

    database::DB& db() { return handle_->db(); }
    Handle& handle() { return *handle_; }
    template <class T>
    T run(asio::awaitable<T> op) {
        return handle_->Run(std::move(op));
    }

    std::string name_;
    Captured log_;
    std::unique_ptr<Handle> handle_;
};

// Splits an entry into its frame and fills the variable parts (date and duration) of `expected`:
// "{date}" and "{ms}" placeholders. Checks the parts' shapes on the way.
inline std::string Expect(const std::string& entry, std::string expected, double* ms = nullptr) {
    static const std::regex date(R"(^\r\n(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) )");
    static const std::regex duration(R"(\[(\d+\.\d{3})ms\])");
    std::smatch m;
    if (std::regex_search(entry, m, date)) {
        expected.replace(expected.find("{date}"), 6, m[1].str());
    }
    if (std::regex_search(entry, m, duration) && expected.find("{ms}") != std::string::npos) {
        expected.replace(expected.find("{ms}"), 4, m[1].str());
        if (ms != nullptr) *ms = std::stod(m[1].str());
    }
    return expected;
}

inline std::string Position(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

}  // namespace dbtest
