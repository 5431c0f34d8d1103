/*
 * Drives a single MySQLConn against the test server, without the database handle in between. Its
 * operations are coroutines, and Complete runs each one on an io_context until it has a result.
 * The fixture opens one such connection beside its handle, so a test can prepare tables through
 * one and compare how both report a failure. Other tests compare plain with prepared reads, follow
 * the statement cache through the server's session counters, and inspect socket options. The
 * connect tests at the end use loops of their own and cover name lookup and a server that never
 * answers.
 */
#include "database/mysql/mysql_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>

#include "async_fixture.h"
#include "database/mysql/mysql_binding.h"
#include "database/mysql/mysql_time.h"
#include "db_fixture.h"
#include "support/process.h"

namespace {

using asynctest::Complete;
using asynctest::Table;
using database::FieldType;
using database::MySQLConn;
using database::Value;
using ConnResult = common::Result<std::unique_ptr<MySQLConn>>;

class MySQLConnTest : public dbtest::DatabaseTest {
protected:
    // The base class goes first, because the connection is opened to this test's own database;
    // TearDown closes it in the opposite order.
    void SetUp() override {
        DatabaseTest::SetUp();
        auto c = Complete(io_, MySQLConn::Connect(io_, dbtest::ServerOptions(name_)));
        ASSERT_TRUE(c.ok()) << c.error().message;
        conn_ = std::move(*c);
    }

    void TearDown() override {
        conn_.reset();
        DatabaseTest::TearDown();
    }

    // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The empty table returned then makes the caller's comparison fail too, instead of
    // reading a result that is not there.
    Table texts(std::string_view sql, std::size_t columns, std::vector<Value> args = {}) {
        auto r = Complete(io_, asynctest::Texts(*conn_, sql, columns, std::move(args)));
        EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
        return r.ok() ? *r : Table{};
    }

    // `args` is a copy owned by this call, and Complete returns only when the coroutine is done,
    // so the values outlive the statement that binds them.
    common::Result<database::conn::Outcome> execute(std::string_view sql, std::vector<Value> args) {
        return Complete(io_, conn_->Execute(sql, args));
    }

    // A counter of this session's own, as the server keeps it; read as plain text so that the
    // reading does not count itself among the statements.
    std::uint64_t sessionStatus(const std::string& name) {
        // The server answers with a name and a value, of which the second column is kept. If no
        // counter matched, no row would come and the result would stay 0.
        std::uint64_t value = 0;
        auto keep = [&](const database::Row& row) {
            value = std::stoull(std::string(row.Text(1)));
        };
        database::RowFn on_row(keep);
        const FieldType types[] = {FieldType::kText, FieldType::kText};
        auto r =
            Complete(io_, conn_->Query("SHOW SESSION STATUS LIKE '" + name + "'", types, &on_row));
        EXPECT_TRUE(r.ok()) << name << ": " << r.error().message;
        return value;
    }

    // Declared before the connection so that it is destroyed after it: the connection was opened
    // on this loop.
    asio::io_context io_;
    std::unique_ptr<MySQLConn> conn_;
};

// What one cell of a row held, whatever it was read as.
struct Cell {
    // The defaults describe a NULL cell. A field that the read did not ask for keeps its default,
    // so comparing all four also shows a value that landed in the wrong one.
    bool null = true;
    std::uint64_t number = 0;
    common::Time time{};
    std::string text;
    bool operator==(const Cell&) const = default;
};

// GoogleTest prints differing cells with this; without it a failure would show only raw bytes.
std::ostream& operator<<(std::ostream& os, const Cell& c) {
    return os << (c.null ? "NULL" : "") << " number=" << c.number
              << " time=" << c.time.time_since_epoch().count() << " text=" << c.text;
}

TEST_F(MySQLConnTest, EveryKindOfValueComesBackAlikeFromPlainAndPreparedReads) {
    // Each kind has a nullable column of its own, so an insert can fill one and leave the others
    // NULL. DATETIME(3) is needed for the 789 milliseconds of the time value below.
    auto st = execute(
        "CREATE TABLE kinds (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, b TINYINT(1), "
        "i BIGINT, u BIGINT UNSIGNED, d DOUBLE, s TEXT, t DATETIME(3)) CHARACTER SET utf8mb4",
        {});
    ASSERT_TRUE(st.ok()) << st.error().message;

    // Holds both kinds of quotes, a backslash and multi-byte characters, which are the ones that
    // suffer when a value is escaped or converted on its way.
    const std::string quoted = "O'Brien says \"안녕\" \\ ok";
    const std::string longer(1000, 'x');  // past the first text buffer of a prepared read
    const std::string empty;
    common::Time noon = database::FromLocal({2024, 3, 5, 12, 34, 56, 789});
    struct Case {
        std::string name;
        std::string column;
        Value value;
        FieldType type;
        Cell want;
    };
    // Cell has only an unsigned number, so negative and fractional values are read as text. The
    // smallest int64 and the largest uint64 check that neither end of the range is cut off or
    // changes sign.
    const std::vector<Case> cases = {
        {"null", "s", Value(), FieldType::kText, Cell{}},
        {"true", "b", Value(true), FieldType::kUInt64, {false, 1, {}, ""}},
        {"false", "b", Value(false), FieldType::kUInt64, {false, 0, {}, ""}},
        {"negative", "i", Value(-42), FieldType::kText, {false, 0, {}, "-42"}},
        {"int64 min",
         "i",
         Value(std::numeric_limits<std::int64_t>::min()),
         FieldType::kText,
         {false, 0, {}, "-9223372036854775808"}},
        {"uint64 max",
         "u",
         Value(std::numeric_limits<std::uint64_t>::max()),
         FieldType::kUInt64,
         {false, std::numeric_limits<std::uint64_t>::max(), {}, ""}},
        {"double", "d", Value(2.5), FieldType::kText, {false, 0, {}, "2.5"}},
        {"quotes and Korean", "s", Value(quoted), FieldType::kText, {false, 0, {}, quoted}},
        {"long text", "s", Value(longer), FieldType::kText, {false, 0, {}, longer}},
        {"empty text", "s", Value(empty), FieldType::kText, {false, 0, {}, ""}},
        {"time", "t", Value(noon), FieldType::kTime, {false, 0, noon, ""}},
        {"time as text",
         "t",
         Value(noon),
         FieldType::kText,
         {false, 0, {}, "2024-03-05 12:34:56.789"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ins = execute("INSERT INTO kinds (" + c.column + ") VALUES (?)", {c.value});
        ASSERT_TRUE(ins.ok()) << ins.error().message;
        ASSERT_EQ(ins->affected, 1u);
        // Both reads select by this id, so rows left by earlier cases do not show up.
        const std::uint64_t id = ins->insert_id;
        const FieldType types[] = {c.type};
        std::vector<Cell> got;
        // Calls only the accessor that fits the requested type. For a NULL cell read as text, Text
        // is still called and has to give an empty string.
        auto keep = [&](const database::Row& row) {
            got.push_back(Cell{row.IsNull(0), c.type == FieldType::kUInt64 ? row.UInt64(0) : 0,
                               c.type == FieldType::kTime ? row.Timestamp(0) : common::Time{},
                               c.type == FieldType::kText ? std::string(row.Text(0)) : ""});
        };
        database::RowFn on_row(keep);
        const std::string select = "SELECT " + c.column + " FROM kinds WHERE id = ";
        // The plain read has the id written into its text, while the prepared one below binds it.
        // Both append to `got`, which is why the expected cell appears twice.
        auto plain = Complete(io_, conn_->Query(select + std::to_string(id), types, &on_row));
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        const Value key(id);
        auto prepared = Complete(io_, conn_->Execute(select + "?", {&key, 1}, types, &on_row));
        ASSERT_TRUE(prepared.ok()) << prepared.error().message;
        EXPECT_EQ(plain->rows, 1u);
        EXPECT_EQ(prepared->rows, 1u);
        EXPECT_EQ(got, (std::vector<Cell>{c.want, c.want}));
    }
}

TEST_F(MySQLConnTest, AStatementIsPreparedOnceAndThenOnlyExecuted) {
    // The counters run from the start of the session, so the test looks at differences from these
    // first readings.
    const std::uint64_t prepared_before = sessionStatus("Com_stmt_prepare");
    const std::uint64_t executed_before = sessionStatus("Com_stmt_execute");
    const std::uint64_t closed_before = sessionStatus("Com_stmt_close");
    for (int i = 0; i < 5; ++i) {
        // The text stays the same and only the value changes, so five rounds may cost one prepare
        // and five executions.
        EXPECT_EQ(texts("SELECT ? + 1", 1, {i}), (Table{{std::to_string(i + 1)}}));
    }
    EXPECT_EQ(sessionStatus("Com_stmt_prepare") - prepared_before, 1u);
    EXPECT_EQ(sessionStatus("Com_stmt_execute") - executed_before, 5u);
    EXPECT_EQ(sessionStatus("Com_stmt_close") - closed_before, 0u);
    EXPECT_EQ(conn_->PreparedCount(), 1u);

    // Another text is another statement, even with the same number of values.
    EXPECT_EQ(texts("SELECT ? * 2", 1, {21}), (Table{{"42"}}));
    EXPECT_EQ(sessionStatus("Com_stmt_prepare") - prepared_before, 2u);
    EXPECT_EQ(conn_->PreparedCount(), 2u);

    // A read without values is prepared once as well; what steers the session stays plain.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(texts("SELECT 6 * 7", 1), (Table{{"42"}}));
    ASSERT_TRUE(Complete(io_, conn_->Run({"START TRANSACTION"}, {}, nullptr)).ok());
    ASSERT_TRUE(Complete(io_, conn_->Run({"COMMIT"}, {}, nullptr)).ok());
    // Three distinct texts were prepared. The executions add up to 5 + 1 + 3 = 9, so START
    // TRANSACTION and COMMIT added to neither counter.
    EXPECT_EQ(sessionStatus("Com_stmt_prepare") - prepared_before, 3u);
    EXPECT_EQ(sessionStatus("Com_stmt_execute") - executed_before, 9u);
    EXPECT_EQ(conn_->PreparedCount(), 3u);
}

// A connection reports a failure in the words the handle then logs, and stays usable.
TEST_F(MySQLConnTest, FailuresReadAsTheHandleReportsThemAndLeaveTheConnectionUsable) {
    dbtest::MustExec(handle(), "CREATE TABLE pairs (k INT PRIMARY KEY, v TEXT)");
    dbtest::MustExec(handle(), "INSERT INTO pairs VALUES (1, 'one')");
    struct Case {
        std::string name;
        std::string sql;
        std::vector<Value> args;
        std::size_t columns;
        std::string prefix;
    };
    // `columns` is what the reader expects, not what the statement yields: the last case asks for
    // one column and gets two. Only the start of each message is compared, because the rest may
    // hold the database name or the server's own wording.
    const std::vector<Case> cases = {
        {"syntax, prepared", "SELEC ?", {1}, 1, "Error 1064 (42000): You have an error"},
        {"syntax, plain", "SELEC 1", {}, 1, "Error 1064 (42000): You have an error"},
        {"no such table",
         "SELECT v FROM nowhere WHERE k = ?",
         {1},
         1,
         "Error 1146 (42S02): Table '"},
        {"duplicate key",
         "INSERT INTO pairs VALUES (?, ?)",
         {1, "again"},
         0,
         "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
        // The server sends the RETURNING column before the error.
        {"duplicate key, returning",
         "INSERT INTO pairs VALUES (?, ?) RETURNING k",
         {1, "again"},
         1,
         "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
        {"too few values",
         "SELECT v FROM pairs WHERE k = ? AND v = ?",
         {1},
         1,
         "statement takes 2 values, 1 were given"},
        {"other columns than read",
         "SELECT k, v FROM pairs WHERE k = ?",
         {1},
         1,
         "result has 2 columns where 1 were expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FieldType> types(c.columns, FieldType::kText);
        auto ignore = [](const database::Row&) {};
        database::RowFn on_row(ignore);
        const database::Statement st{c.sql, c.args};
        // A statement read with no columns gets no row callback. None of the cases changes the
        // table, so the handle's run below meets the same state and must fail in the same way.
        auto got = Complete(io_, conn_->Run(st, types, c.columns > 0 ? &on_row : nullptr));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message.substr(0, c.prefix.size()), c.prefix);
        const auto where = std::source_location::current();
        bool handled = c.columns > 0 ? run(db().Query(st, types, on_row, where)).ok()
                                     : run(db().Exec(st, where)).ok();
        EXPECT_FALSE(handled);
        // Taken in every case, so the last entry belongs to this statement. It must contain the
        // connection's message in full, not just the prefix.
        auto entries = log_.Take();
        ASSERT_FALSE(entries.empty());
        EXPECT_NE(entries.back().find(got.error().message), std::string::npos)
            << "the handle reported it otherwise: " << entries.back();
        // An error in a statement is not a lost connection: the flag stays unset, and the ping
        // proves that the next exchange is still in step.
        EXPECT_FALSE(conn_->broken());
        EXPECT_TRUE(Complete(io_, conn_->Ping()).ok());
    }
    // A statement whose execution failed serves the next values, also one that failed after its
    // columns came, which the client would otherwise leave waiting for a reply on its next run.
    auto again = execute("INSERT INTO pairs VALUES (?, ?)", {2, "two"});
    ASSERT_TRUE(again.ok()) << again.error().message;
    const std::vector<FieldType> key{FieldType::kText};
    std::string returned;
    auto keep = [&](const database::Row& row) { returned = row.Text(0); };
    database::RowFn on_key(keep);
    const std::string returning = "INSERT INTO pairs VALUES (?, ?) RETURNING k";
    const std::vector<Value> twice{2, "twice"}, three{3, "three"};
    // Key 2 was inserted just above, so this fails as a duplicate. The run after it uses the same
    // text with key 3 and therefore the same prepared statement, which must deliver its RETURNING
    // row.
    auto failed = Complete(io_, conn_->Execute(returning, twice, key, &on_key));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.substr(0, 20), "Error 1062 (23000): ");
    auto inserted = Complete(io_, conn_->Execute(returning, three, key, &on_key));
    ASSERT_TRUE(inserted.ok()) << inserted.error().message;
    EXPECT_EQ(returned, "3");
    // Exactly the successful inserts are there; the failed ones left no row behind.
    EXPECT_EQ(texts("SELECT v FROM pairs ORDER BY k", 1), (Table{{"one"}, {"two"}, {"three"}}));
}

TEST_F(MySQLConnTest, TheSessionIsTheOneTheServerNames) {
    EXPECT_EQ(texts("SELECT CONNECTION_ID()", 1), (Table{{std::to_string(conn_->SessionId())}}));
    // Client, connection and results must all use the same character set, or the server would
    // convert text in one direction.
    EXPECT_EQ(texts("SELECT @@character_set_client, @@character_set_connection, "
                    "@@character_set_results, @@collation_connection",
                    4),
              (Table{{"utf8mb4", "utf8mb4", "utf8mb4", "utf8mb4_general_ci"}}));
}

// The keep-alive settings of every TCP socket of this process that talks to `port`.
std::vector<std::array<int, 4>> keepAliveTowards(std::uint16_t port) {
    std::vector<std::array<int, 4>> out;
    std::set<ino_t> seen;  // a connection's socket is open under two descriptors
    // Looks at descriptors 0 to 1023 only; a socket with a higher number would not be counted.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        struct stat st {};
        // The order of the checks matters. getpeername fails for descriptors that are closed or
        // not connected sockets, and the inode is recorded last, so `seen` holds only sockets that
        // lead to the port.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port || ::fstat(fd, &st) != 0 ||
            !seen.insert(st.st_ino).second) {
            continue;
        }
        std::array<int, 4> v{};
        const int options[][2] = {{SOL_SOCKET, SO_KEEPALIVE},
                                  {IPPROTO_TCP, TCP_KEEPIDLE},
                                  {IPPROTO_TCP, TCP_KEEPINTVL},
                                  {IPPROTO_TCP, TCP_KEEPCNT}};
        for (std::size_t i = 0; i < v.size(); ++i) {
            // getsockopt overwrites the length, so it is set anew for each option.
            socklen_t n = sizeof v[i];
            ::getsockopt(fd, options[i][0], options[i][1], &v[i], &n);
        }
        out.push_back(v);
    }
    return out;
}

TEST_F(MySQLConnTest, ASilentPeerIsProbedWithinSeconds) {
    const auto port = static_cast<std::uint16_t>(std::stoi(dbtest::ServerOptions().port));
    // The fixture's connections already exist, so only the increase can be ascribed to the one
    // opened next.
    const auto before = keepAliveTowards(port);
    auto second = Complete(io_, MySQLConn::Connect(io_, dbtest::ServerOptions(name_)));
    ASSERT_TRUE(second.ok()) << second.error().message;
    auto after = keepAliveTowards(port);
    // Sockets of other processes towards the server may be there too (idle seconds 7200 by
    // default); ours are the ones with short intervals, one per open connection.
    const std::array<int, 4> ours = {1, 10, 5, 3};
    // The four values stand in the order of `options` above: probing on, the first probe after 10
    // idle seconds, then one every 5 seconds, 3 in all. A peer that has gone silent is thus
    // noticed after about 10 + 3 * 5 = 25 seconds.
    EXPECT_EQ(std::count(after.begin(), after.end(), ours),
              std::count(before.begin(), before.end(), ours) + 1);
    // At least the fixture's connection and the second one.
    EXPECT_GE(std::count(after.begin(), after.end(), ours), 2);
}

TEST_F(MySQLConnTest, TheStatementCacheStaysBounded) {
    // The 128 texts from 0 to 127 fill the cache. Text 128 finds it full, so all 128 statements
    // are closed and it becomes the first of a new set; text 129 is the second, which leaves 130 -
    // 128 = 2.
    const std::uint64_t closed_before = sessionStatus("Com_stmt_close");
    constexpr int kDistinct = 130;
    for (int i = 0; i < kDistinct; ++i) {
        // Each text is a statement of its own.
        EXPECT_EQ(texts("SELECT ? + " + std::to_string(i), 1, {1}),
                  (Table{{std::to_string(i + 1)}}));
        EXPECT_LE(conn_->PreparedCount(), 128u);
    }
    // Once full, the cache was emptied across the wire and filled anew.
    EXPECT_EQ(sessionStatus("Com_stmt_close") - closed_before, 128u);
    EXPECT_EQ(conn_->PreparedCount(), static_cast<std::size_t>(kDistinct - 128));
    // This was the very first text and went with the emptied cache, so it has to work again after
    // being prepared anew.
    EXPECT_EQ(texts("SELECT ? + 0", 1, {7}), (Table{{"7"}}));
}

// Only a summary with an UPDATE's three numbers, consistent with the changed count, says more
// than that count does.
TEST(UpdateSummary, TheFoundRowsComeFromAnUpdatesSummaryAndFromNothingElse) {
    // `affected` is the changed count that the server reports apart from the summary, and
    // `matched` is the expected result. Wherever the summary does not qualify, the two are equal.
    struct Case {
        const char* info;
        std::uint64_t affected;
        std::uint64_t matched;
    };
    // The German line shows that the numbers count and not the words. In the INSERT and upsert
    // lines the second number differs from the affected count (0 and 1 against 2), so they are not
    // taken for an UPDATE. The last four are rejected for a changed count that contradicts
    // `affected`, more rows changed than matched, a fourth number, and a number too large for 64
    // bits.
    const Case cases[] = {
        {"Rows matched: 1  Changed: 0  Warnings: 0", 0, 1},
        {"Rows matched: 3  Changed: 2  Warnings: 1", 2, 3},
        {"Datensätze gefunden: 1  Geändert: 0  Warnungen: 0", 0, 1},
        {"Rows matched: 0  Changed: 0  Warnings: 0", 0, 0},
        {nullptr, 4, 4},
        {"", 1, 1},
        {"Records: 2  Duplicates: 0  Warnings: 0", 2, 2},    // a multi-row INSERT
        {"Records: 1  Duplicates: 1  Warnings: 0", 2, 2},    // an upsert that updated
        {"Rows matched: 1  Changed: 1  Warnings: 0", 0, 0},  // not this statement's summary
        {"Rows matched: 0  Changed: 1  Warnings: 0", 1, 1},
        {"Rows matched: 1  Changed: 0  Warnings: 0  Extra: 7", 0, 0},
        {"Rows matched: 99999999999999999999  Changed: 0  Warnings: 0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info == nullptr ? "(none)" : c.info);
        EXPECT_EQ(database::conn::RowsMatched(c.info, c.affected), c.matched);
    }
}

TEST(MySQLConnect, LooksNamesUpAndTriesEachAddress) {
    // "localhost" may stand first for ::1, where the test server does not listen.
    database::MySQLOptions by_name = dbtest::ServerOptions("quarn");
    by_name.host = "localhost";
    // Stands before `got` so that the loop outlives the connection held there.
    asio::io_context io;
    ConnResult got = Complete(io, MySQLConn::Connect(io, by_name));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(Complete(io, (*got)->Ping()).ok());

    // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
    // machine.
    by_name.host = "no-such-host.invalid";
    got = Complete(io, MySQLConn::Connect(io, by_name));
    ASSERT_FALSE(got.ok());
    // The 51 characters end inside the host name, so nothing after that point is pinned down.
    EXPECT_EQ(got.error().message.substr(0, 51),
              "Error 2005: Unknown server host 'no-such-host.inval");
}

TEST(MySQLConnect, ASilentServerIsGivenUpOnInTimeWhileTheLoopRunsOn) {
    // Connections to a listening socket that never accepts complete in the kernel; the greeting
    // never comes.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back
    // for the options.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog has room for both attempts, whose connections stay queued because nobody accepts
    // them.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    database::MySQLOptions silent = dbtest::ServerOptions();
    silent.port = std::to_string(ntohs(addr.sin_port));

    asio::io_context io;
    // The baseline for the check at the end of each case. The listener is open at both points and
    // so does not count as a leak.
    const int descriptors = asynctest::DescriptorsOfLoop(io);
    struct Case {
        std::chrono::milliseconds limit;
        std::chrono::milliseconds gives_up_after;
        std::string prefix;
    };
    // The 1600 ms limit becomes a greeting bound of one whole second, so that attempt ends after
    // about 1000 ms with the client's own error. With 400 ms the overall deadline comes before any
    // whole second has passed.
    const std::vector<Case> cases = {
        // The deadline over the whole login ends it.
        {std::chrono::milliseconds(400), std::chrono::milliseconds(400),
         "Error 2002: Can't connect to server on '127.0.0.1' (no answer within 400 ms)"},
        // The client's own bound on the greeting, in whole seconds, comes first.
        {std::chrono::milliseconds(1600), std::chrono::milliseconds(1000), "Error 2013: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.count());
        asynctest::Ticker ticker(io, std::chrono::milliseconds(10));
        // The ticker is stopped in the same coroutine, right after Connect returns, so a tick that
        // was held up until then is not counted.
        auto attempt = [&]() -> asio::awaitable<ConnResult> {
            auto r = co_await MySQLConn::Connect(io, silent, c.limit);
            ticker.Stop();
            co_return r;
        };
        auto start = asynctest::Clock::now();
        ConnResult got = Complete(io, attempt());
        auto took = asynctest::Clock::now() - start;
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message.substr(0, c.prefix.size()), c.prefix) << got.error().message;
        // Bounded, with room for a machine that is busy with other work.
        EXPECT_GE(asynctest::Ms(took), c.gives_up_after.count() - 50);
        // With the 50 ms of tolerance below, the first case may take from 350 to under 1900 ms and
        // the second from 950 to under 2500 ms.
        EXPECT_LT(asynctest::Ms(took), c.gives_up_after.count() + 1500);
        // The loop served its timer while the connect was pending; one stuck in the connect
        // would have served it only afterwards, once it had stopped.
        EXPECT_GE(ticker.ticks(), 1);
        // A failed attempt has to close its socket itself, as the caller receives no connection
        // that could do so.
        EXPECT_EQ(asynctest::OpenDescriptors(), descriptors) << "a socket was left open";
    }
    ::close(listener);
}

}  // namespace
