// What the relational layer adds to one primary-key lookup: FirstByID through the pool, against
// the same prepare / execute / fetch / close sequence issued directly on a connection of the
// thread's own. Both sides run at the same concurrency against the same row.
//
// Server from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD (defaults 127.0.0.1, 3306, root, none); the
// benchmark works in a database of its own, quarn_bench, which it creates.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "announcement/announcement.h"
#include "database/mysql/migration.h"
#include "database/mysql/mysql.h"
#include "database/mysql/record.h"

namespace {

using announcement::Announcement;

constexpr const char* kDatabase = "quarn_bench";

std::string env(const char* key, const char* fallback) {
    const char* v = std::getenv(key);
    return v != nullptr && *v != '\0' ? v : fallback;
}

database::MySQLOptions options(const std::string& database) {
    return {env("DB_USER", "root"), env("DB_PASSWORD", ""), env("DB_HOST", "127.0.0.1"),
            env("DB_PORT", "3306"), database};
}

void fail(const std::string& what) {
    std::fprintf(stderr, "mysql_select_bench: %s\n", what.c_str());
    std::exit(1);
}

// The layer's handle on a database holding one announcement, id 1.
database::DB& layer() {
    static std::unique_ptr<database::DB> handle = [] {
        auto admin = database::DB::Open(options(""));
        if (!admin.ok()) fail(admin.error().message);
        auto where = std::source_location::current();
        std::string create =
            std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase + " CHARACTER SET utf8mb4";
        if (!(*admin)->Exec({create}, where).ok()) fail("cannot create " + create);
        auto db = database::DB::Open(options(kDatabase));
        if (!db.ok()) fail(db.error().message);
        auto table = database::RecordTraits<Announcement>::table;
        if (!database::Migrate(**db, {table}).ok()) fail("migration failed");
        Announcement a{.id = 1, .title = "벤치마크 공지", .content = std::string(300, 'x')};
        if (!database::Save(**db, a).ok()) fail("cannot store the row");
        return std::move(*db);
    }();
    return *handle;
}

void BM_LayerFirstByID(benchmark::State& state) {
    database::DB& db = layer();
    for (auto _ : state) {
        auto r = database::FirstByID<Announcement>(db, "1");
        if (!r.ok()) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}

struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
};

MYSQL* bareConnection() {
    thread_local std::unique_ptr<MYSQL, Closer> conn = [] {
        database::MySQLOptions o = options(kDatabase);
        std::unique_ptr<MYSQL, Closer> m(mysql_init(nullptr));
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(),
                                o.password.empty() ? nullptr : o.password.c_str(),
                                o.database.c_str(), static_cast<unsigned>(std::stoul(o.port)),
                                nullptr, 0)) {
            fail(mysql_error(m.get()));
        }
        return m;
    }();
    return conn.get();
}

// The same statement text the layer sends, with fixed buffers and no conversion of the values.
bool bareLookup(MYSQL* m, const std::string& sql) {
    MYSQL_STMT* s = mysql_stmt_init(m);
    unsigned long long id = 1;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONGLONG;
    param.buffer = &id;
    param.is_unsigned = 1;
    MYSQL_BIND out[6]{};
    unsigned long long got_id = 0;
    MYSQL_TIME times[3]{};
    char title[256], content[512];
    unsigned long lengths[6]{};
    my_bool nulls[6]{};
    out[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out[0].buffer = &got_id;
    out[0].is_unsigned = 1;
    for (int i = 0; i < 3; ++i) {
        out[1 + i].buffer_type = MYSQL_TYPE_DATETIME;
        out[1 + i].buffer = &times[i];
    }
    out[4].buffer_type = out[5].buffer_type = MYSQL_TYPE_STRING;
    out[4].buffer = title;
    out[4].buffer_length = sizeof title;
    out[5].buffer = content;
    out[5].buffer_length = sizeof content;
    for (int i = 0; i < 6; ++i) {
        out[i].length = &lengths[i];
        out[i].is_null = &nulls[i];
    }
    bool ok = mysql_stmt_prepare(s, sql.data(), sql.size()) == 0 &&
              mysql_stmt_bind_param(s, &param) == 0 && mysql_stmt_execute(s) == 0 &&
              mysql_stmt_bind_result(s, out) == 0;
    int rows = 0;
    while (ok && mysql_stmt_fetch(s) == 0) ++rows;
    mysql_stmt_close(s);
    return ok && rows == 1;
}

void BM_BareFirstByID(benchmark::State& state) {
    layer();  // the row
    const std::string sql =
        "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`title`,`content` FROM "
        "`announcements` WHERE `id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
    MYSQL* m = bareConnection();
    for (auto _ : state) {
        if (!bareLookup(m, sql)) state.SkipWithError(mysql_error(m));
    }
}

// On a shared machine other work only ever adds time, so the fastest repetition is the figure
// least disturbed by it; run with --benchmark_repetitions and random interleaving.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_BareFirstByID)->ThreadRange(1, 4)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_LayerFirstByID)->ThreadRange(1, 4)->UseRealTime()->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
