// What the relational layer adds to one primary-key lookup: FirstByID through the request path's
// handle, each benchmark thread driving an event loop of its own as the server's threads do,
// against the same prepare / execute / fetch / close sequence issued directly on a connection of
// the thread's own. Both sides run at the same concurrency against the same row.
//
// Server from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD (defaults 127.0.0.1, 3306, root, none); the
// benchmark works in a database of its own, quarn_bench, which it creates.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "announcement/announcement.h"
#include "database/mysql/db.h"
#include "database/mysql/migration.h"
#include "database/mysql/record_ops.h"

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

// Runs `op` on `loop` to its end, on the calling thread.
template <class T>
T runToEnd(asio::io_context& loop, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr thrown;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) { thrown = e; });
    loop.restart();
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

// As many loops as the most threads a benchmark below runs with.
constexpr std::size_t kLoops = 4;

// The layer's handle on a database holding one announcement, id 1, over one loop per benchmark
// thread. Never destroyed, so that no exit waits on its connections.
struct Layer {
    std::array<asio::io_context, kLoops> loops;
    std::unique_ptr<database::DB> db;
};

Layer& layer() {
    static Layer* made = [] {
        auto* l = new Layer;
        std::vector<asio::io_context*> loops;
        for (auto& loop : l->loops) loops.push_back(&loop);
        asio::io_context& first = l->loops[0];
        {
            database::DB admin(loops, options(""), 1);
            if (auto s = runToEnd(first, admin.Open()); !s.ok()) fail(s.error().message);
            std::string create = std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase +
                                 " CHARACTER SET utf8mb4";
            auto created = runToEnd(first, admin.Exec({create}, std::source_location::current()));
            if (!created.ok()) fail("cannot create " + create + ": " + created.error().message);
        }
        l->db = std::make_unique<database::DB>(loops, options(kDatabase), kLoops);
        if (auto s = runToEnd(first, l->db->Open()); !s.ok()) fail(s.error().message);
        auto table = database::RecordTraits<Announcement>::table;
        if (!runToEnd(first, database::Migrate(*l->db, {table})).ok()) fail("migration failed");
        Announcement a{.id = 1, .title = "벤치마크 공지", .content = std::string(300, 'x')};
        if (!runToEnd(first, database::Save(*l->db, a)).ok()) fail("cannot store the row");
        return l;
    }();
    return *made;
}

void BM_LayerFirstByID(benchmark::State& state) {
    Layer& l = layer();
    asio::io_context& loop = l.loops.at(static_cast<std::size_t>(state.thread_index()));
    for (auto _ : state) {
        auto r = runToEnd(loop, database::FirstByID<Announcement>(*l.db, "1"));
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
