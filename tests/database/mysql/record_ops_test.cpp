/*
 * Exercises the record operations on users and announcements against a real database, from plain
 * inserts and reads to soft deletes and updates that must roll back. The fixture migrates both
 * tables before each test; operations go through `db()`, or a second handle limited to one
 * connection, while `stored()` reads the table back over the test's own `handle()`. That second
 * path matters because the operations hide deleted rows, so their answers alone could not show
 * what a write left behind. Within a test the steps build on each other: later expectations count
 * on the keys and deletions of earlier ones.
 */
#include "database/mysql/record_ops.h"

#include <gtest/gtest.h>

#include <thread>

#include "announcement/announcement.h"
#include "async_fixture.h"
#include "auth/user.h"
#include "database/mysql/migration.h"
#include "db_fixture.h"

namespace {

using announcement::Announcement;
using asynctest::Table;
using auth::User;
using database::RecordTraits;

// A whole hour of one fixed day in the process's zone, so that `local(9)` reads as "09:00" in the
// `%H:%i` column of `stored()`.
common::Time local(int hour) { return database::FromLocal({2024, 5, 6, hour, 0, 0, 0}); }

class RecordOpsTest : public dbtest::DatabaseTest {
protected:
    // The base class goes first, since the migration already needs `db()`. A failed assertion here
    // keeps the test body from running against missing tables.
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(run(database::Migrate(
                            db(), {RecordTraits<User>::table, RecordTraits<Announcement>::table}))
                        .ok());
    }

    // Created and last updated at `at`.
    Announcement insert(std::string title, common::Time at) {
        // No id is given: `Insert` writes the new key into `a`, and the returned copy carries it
        // to the tests.
        Announcement a{
            .created_at = at, .updated_at = at, .title = std::move(title), .content = "본문"};
        auto st = run(database::Insert(db(), a));
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // do not compile in a function that returns one.
        EXPECT_TRUE(st.ok()) << st.error().message;
        return a;
    }

    // What the server holds, deleted rows included.
    Table stored() {
        // Five text columns per row, the last "1" for a deleted row and "0" for a live one. A
        // missing creation time appears as "NULL". Ordering by id keeps the comparison with a
        // literal table stable.
        return dbtest::Rows(handle(),
                            "SELECT id, title, content, DATE_FORMAT(created_at, '%H:%i'), "
                            "deleted_at IS NOT NULL FROM announcements ORDER BY id",
                            5);
    }
};

TEST_F(RecordOpsTest, InsertAndTheReadsFindLiveRowsOrAnswerNotFound) {
    Announcement early = insert("early", local(9));
    Announcement late = insert("late", local(10));
    EXPECT_GT(early.id, 0u);
    EXPECT_GT(late.id, early.id);
    User account{.username = "kim", .password_hash = "h"};
    ASSERT_TRUE(run(database::Insert(db(), account)).ok());
    // The account came without times: `Insert` fills in both with the same instant and writes them
    // back into the record.
    EXPECT_EQ(account.updated_at, account.created_at);
    EXPECT_NE(account.created_at, common::Time{});
    EXPECT_EQ(account.role, "user");  // the column's default, as stored

    auto by_id = run(database::FirstByID<Announcement>(db(), std::to_string(early.id)));
    ASSERT_TRUE(by_id.ok()) << by_id.error().message;
    EXPECT_EQ(std::tie(by_id->id, by_id->created_at, by_id->updated_at, by_id->deleted_at,
                       by_id->title, by_id->content),
              std::tie(early.id, early.created_at, early.updated_at, early.deleted_at, early.title,
                       early.content));
    // Stored as "kim" and found as "KIM": the lookup by value follows the column's
    // case-insensitive comparison.
    auto by_name = run(database::First<User>(db(), {"username", "KIM"}));
    ASSERT_TRUE(by_name.ok()) << by_name.error().message;
    EXPECT_EQ(std::tie(by_name->id, by_name->role), std::tie(account.id, account.role));
    auto last = run(database::Last<Announcement>(db()));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->id, late.id);
    // The flag asks for descending order, so the row of 10:00 comes before the one of 09:00.
    auto listed = run(database::List<Announcement>(db(), {"created_at", true}));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].title, "late");
    EXPECT_EQ((*listed)[1].title, "early");

    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(late.id))).ok());
    struct Case {
        const char* label;
        // A plain function pointer suffices as the lambdas capture nothing, and each lookup is
        // created only when its turn in the loop comes.
        asio::awaitable<common::Result<Announcement>> (*lookup)(database::DB&);
    };
    // Four ways to miss, which a caller cannot tell apart by code or message. Row 1 is live, so
    // "1x" would find it if the segment were cut down to its leading digits, as MySQL does when it
    // compares such text with a number.
    const Case cases[] = {
        {"deleted row by id",
         [](database::DB& db) { return database::FirstByID<Announcement>(db, "2"); }},
        {"segment that is no number",
         [](database::DB& db) { return database::FirstByID<Announcement>(db, "1x"); }},
        {"no row with the value",
         [](database::DB& db) {
             return database::First<Announcement>(db, {"title", "x"});
         }},
        {"deleted row by value",
         [](database::DB& db) {
             return database::First<Announcement>(db, {"title", "late"});
         }},
    };
    // The first case spells the deleted row's key as "2"; with any other key it would miss for the
    // wrong reason.
    ASSERT_EQ(late.id, 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run(c.lookup(db()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
        EXPECT_EQ(r.error().message, "record not found");
    }
    // The same call before and after the deletion: the account is found while live, and deleting
    // the sole user turns the answer into not found.
    auto none = run(database::Last<User>(db()));
    ASSERT_TRUE(none.ok());
    ASSERT_TRUE(run(database::SoftDelete<User>(db(), std::to_string(account.id))).ok());
    none = run(database::Last<User>(db()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, common::ErrorCode::kNotFound);
    // An unknown column is an error of its own that names column and table, not an empty list.
    auto misspelt = run(database::List<Announcement>(db(), {"titel"}));
    ASSERT_FALSE(misspelt.ok());
    EXPECT_EQ(misspelt.error().message, "no column `titel` in `announcements`");
}

TEST_F(RecordOpsTest, SaveUpdatesALiveRowAndOtherwiseWritesTheRecordWithItsKey) {
    Announcement a = insert("before", local(9));
    common::Time updated = a.updated_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    a.title = "after";
    ASSERT_TRUE(run(database::Save(db(), a)).ok());
    // `Save` stamps the update time and writes it back into the caller's record.
    EXPECT_GT(a.updated_at, updated);

    // No row has key 7, so `Save` inserts the record and keeps the key it came with.
    Announcement seven{.id = 7, .created_at = local(8), .title = "seven", .content = "c"};
    ASSERT_TRUE(run(database::Save(db(), seven)).ok());

    // The deletion goes by key and leaves `seven` in memory untouched, still without a deletion
    // time. Saving it therefore brings the row back to life: its title changes, while the stored
    // creation stays at 08:00 despite the 11:00 in the copy.
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), "7")).ok());
    seven.title = "revived";
    seven.created_at = local(11);  // a stale copy must not rewrite the creation
    ASSERT_TRUE(run(database::Save(db(), seven)).ok());
    EXPECT_EQ(stored(), (Table{{std::to_string(a.id), "after", "본문", "09:00", "0"},
                               {"7", "revived", "c", "08:00", "0"}}));
}

// The update that found no row and the insert after it are one transaction, so no other writer
// can come between them: one START TRANSACTION on the handle's one connection.
TEST_F(RecordOpsTest, SaveThatFallsBackToAnInsertIsOneTransaction) {
    asio::io_context* loops[] = {&handle().loop()};
    database::DB one(loops, dbtest::ServerOptions(name_), 1, log_.Log());
    ASSERT_TRUE(run(one.Open()).ok());
    // Session status counts for one connection alone, so the counter has to be read through `one`,
    // whose single connection also carries the `Save`. Reading it opens no transaction, and the
    // difference of two readings belongs to what ran between them.
    auto begun = [&] {
        std::uint64_t n = 0;
        auto on_row = [&](const database::Row& row) { n = std::stoull(std::string(row.Text(0))); };
        const database::FieldType text[] = {database::FieldType::kText};
        auto r = run(one.Query({"SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                "WHERE VARIABLE_NAME = 'COM_BEGIN'"},
                               text, on_row, std::source_location::current()));
        EXPECT_TRUE(r.ok()) << r.error().message;
        return n;
    };
    std::uint64_t before = begun();
    Announcement seven{.id = 7, .created_at = local(8), .title = "seven", .content = "c"};
    ASSERT_TRUE(run(database::Save(one, seven)).ok());
    EXPECT_EQ(begun() - before, 1u);
    EXPECT_EQ(stored(), (Table{{"7", "seven", "c", "08:00", "0"}}));
    EXPECT_TRUE(log_.Take().empty());
}

// The key comes from the statement, one above the highest in the table, deleted rows included;
// with RETURNING and, on servers without it, from the insert result.
TEST_F(RecordOpsTest, InsertFirstLandsOnlyWhileNoRowIsLive) {
    for (bool returning : {true, false}) {
        SCOPED_TRACE(returning ? "RETURNING" : "insert result");
        dbtest::MustExec(handle(), "DELETE FROM announcements");
        // Only the one trait is changed on a copy, so both ways of learning the key run against
        // the same server.
        database::ServerTraits traits = db().Server();
        traits.returning = returning;
        asio::io_context* loops[] = {&handle().loop()};
        database::DB planned(loops, dbtest::ServerOptions(name_), 1, log_.Log());
        planned.PlanFor(traits);
        // Returns whether the row landed, with the record as the call left it; an error also
        // counts as not landed.
        auto first = [&](std::string title) {
            Announcement a{.created_at = local(9), .title = std::move(title), .content = "c"};
            auto r = run(database::InsertFirst(planned, a));
            EXPECT_TRUE(r.ok()) << r.error().message;
            return std::pair(r.ok() && *r, a);
        };

        auto [landed, a] = first("first");
        EXPECT_TRUE(landed);
        // In the second round keys up to 6 have been used, and DELETE does not rewind an
        // auto-increment counter. A key of 1 shows that it is worked out from the rows present.
        EXPECT_EQ(a.id, 1u);
        auto [again, b] = first("second");
        EXPECT_FALSE(again);
        // Nothing was written because "first" is live, and the record's key stays 0.
        EXPECT_EQ(b.id, 0u);

        // Leaves a gap after key 1 and gives no creation time. Once both rows are deleted, the
        // highest key is still 5, so the next row gets 6.
        dbtest::MustExec(handle(),
                         "INSERT INTO announcements (id, title, content) VALUES (5, 'x', 'y')");
        dbtest::MustExec(handle(), "UPDATE announcements SET deleted_at = NOW()");
        auto [after_deleted, c] = first("third");
        EXPECT_TRUE(after_deleted);
        EXPECT_EQ(c.id, 6u);
        EXPECT_EQ(stored(), (Table{{"1", "first", "c", "09:00", "1"},
                                   {"5", "x", "y", "NULL", "1"},
                                   {"6", "third", "c", "09:00", "0"}}));
    }
}

TEST_F(RecordOpsTest, ColumnWritesTouchOnlyTheLiveRowsTheyAddress) {
    Announcement live = insert("live", local(9));
    Announcement gone = insert("gone", local(9));
    const std::string live_id = std::to_string(live.id);
    const std::string gone_id = std::to_string(gone.id);
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), gone_id)).ok());
    struct Case {
        const char* label;
        // An awaitable can be moved but not copied, hence the non-const array and the `std::move`
        // in the loop.
        asio::awaitable<common::Status> write;
        std::string want;  // "" when it succeeds
    };
    // Order matters: the write by value finds its row under the title "by id" that the first case
    // gave it. Addressing a deleted row or a segment that is no number succeeds without changing
    // anything. With "rank" and "1x" together the column is what gets reported, so a bad name is
    // not masked by a key that matches nothing.
    Case cases[] = {
        {"by id", database::UpdateColumnByID<Announcement>(db(), "title", "by id", live_id), ""},
        {"by id, deleted", database::UpdateColumnByID<Announcement>(db(), "title", "x", gone_id),
         ""},
        {"by id, no number", database::UpdateColumnByID<Announcement>(db(), "title", "x", "1x"),
         ""},
        {"by value", database::UpdateColumn<Announcement>(db(), "content", "c", {"title", "by id"}),
         ""},
        {"by value, deleted",
         database::UpdateColumn<Announcement>(db(), "content", "x", {"title", "gone"}), ""},
        {"delete, no number", database::SoftDelete<Announcement>(db(), "1x"), ""},
        {"unknown column", database::UpdateColumnByID<Announcement>(db(), "rank", "x", "1x"),
         "no column `rank` in `announcements`"},
        {"unknown condition", database::UpdateColumn<Announcement>(db(), "title", "x", {"rank", 1}),
         "no column `rank` in `announcements`"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto st = run(std::move(c.write));
        EXPECT_EQ(st.ok() ? "" : st.error().message, c.want);
    }
    EXPECT_EQ(stored(), (Table{{live_id, "by id", "c", "09:00", "0"},
                               {gone_id, "gone", "본문", "09:00", "1"}}));
    // Both rows started with equal times. The column writes moved the live row's update time on;
    // the deleted row's stayed, so the soft delete does not count as an update.
    EXPECT_EQ(
        dbtest::Rows(handle(), "SELECT updated_at > created_at FROM announcements ORDER BY id", 1),
        (Table{{"1"}, {"0"}}));
}

TEST_F(RecordOpsTest, UpdateByIDAnswersTheStoredRowOrNotFoundAndRollsBackAFailure) {
    Announcement a = insert("제목", local(9));
    Announcement gone = insert("지운 공지", local(9));
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(gone.id))).ok());
    // Changes the row behind the back of `a`, so that the answer can show this content only if it
    // was read from the table after the update.
    dbtest::MustExec(handle(), "UPDATE announcements SET content = 'someone else' WHERE id = " +
                                   std::to_string(a.id));
    const database::Assign title[] = {{"title", "새 제목"}};
    auto r = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), title));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(std::tie(r->id, r->created_at, r->title, r->content),
              std::tie(a.id, a.created_at, "새 제목", "someone else"));
    EXPECT_GT(r->updated_at, a.updated_at);

    // A deleted row, a key never used and a segment that is no number get the same answer.
    for (std::string segment : {std::to_string(gone.id), std::string("999"), std::string("x")}) {
        SCOPED_TRACE(segment);
        auto missing = run(database::UpdateByID<Announcement>(db(), segment, title));
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().code, common::ErrorCode::kNotFound);
        EXPECT_EQ(missing.error().message, "record not found");
    }
    // One byte more than MySQL's TEXT type holds, 65,535. The title beside it is valid, so the old
    // title in the final table shows that a failing assignment takes the others down with it.
    const std::string over(65536, 'a');
    const database::Assign too_long[] = {{"title", "바뀌면 안 됨"}, {"content", over}};
    auto failed = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), too_long));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "Error 1406 (22001): Data too long for column 'content' at row 1");
    EXPECT_EQ(stored(), (Table{{std::to_string(a.id), "새 제목", "someone else", "09:00", "0"},
                               {std::to_string(gone.id), "지운 공지", "본문", "09:00", "1"}}));
}

}  // namespace
