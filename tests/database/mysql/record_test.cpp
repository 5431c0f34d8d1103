/*
 * Exercises the record operations on a live database and checks two things: what the caller gets
 * back and what the server then holds. Tests write through the layer with `run(...)` and read back
 * by two routes: the layer's own lookups, which skip deleted rows, and raw SQL on `handle()`,
 * which sees them and shows times as stored text. Several tests expect exact row counts or an
 * empty list, so they rely on starting without rows from an earlier test. Where an update time
 * must move, a short sleep comes first, because times are kept to the millisecond.
 */
#include <gtest/gtest.h>

#include <thread>

#include "announcement/announcement.h"
#include "auth/user.h"
#include "database/mysql/migration.h"
#include "database/mysql/record_ops.h"
#include "db_fixture.h"
#include "download/info.h"

namespace {

using announcement::Announcement;
using auth::User;
using database::RecordTraits;
using Table = std::vector<std::vector<std::string>>;

// Builds a time on one fixed past day from local wall-clock parts, so `local(9, 0, 0, 0)` can be
// compared with the stored text "2024-05-06 09:00:00.000000". As the day is past, an update time
// read from the clock is later than it.
common::Time local(int hour, int minute, int second, int ms) {
    return database::FromLocal({2024, 5, 6, hour, minute, second, ms});
}

// Gives the tests empty-handed access to the migrated users, announcements and download tables,
// plus helpers that insert an announcement and read its raw times.
class RecordTest : public dbtest::DatabaseTest {
protected:
    // The base set-up must run first, since the migration already uses `db()`. A fatal failure
    // here makes the test framework skip the test body, so no test runs on a half-made schema.
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(run(database::Migrate(
                            db(), {RecordTraits<User>::table, RecordTraits<Announcement>::table,
                                   RecordTraits<download::Info>::table}))
                        .ok());
    }

    // Insert writes the new key and the missing times into `a`, so the returned copy matches the
    // stored row. Leaving `created` out lets the clock fill both times; giving it fixes the
    // creation while `updated_at` still comes from the clock. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    Announcement insert(std::string title, common::Time created = {}) {
        Announcement a{.created_at = created, .title = std::move(title), .content = "본문"};
        auto st = run(database::Insert(db(), a));
        EXPECT_TRUE(st.ok()) << st.error().message;
        return a;
    }

    // created_at, updated_at and deleted_at of one row, as the server holds them.
    Table times(std::uint64_t id) {
        // The query has no filter on `deleted_at`, so it also reads deleted rows. Formatting on
        // the server avoids the layer's own time conversion, which is what the tests want to
        // check. The 3 is the number of columns, and a missing time comes back as the text "NULL",
        // so `times(id)[0][2]` is "NULL" for a live row.
        return dbtest::Rows(handle(),
                            "SELECT DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s.%f'), "
                            "DATE_FORMAT(updated_at, '%Y-%m-%d %H:%i:%s.%f'), "
                            "DATE_FORMAT(deleted_at, '%Y-%m-%d %H:%i:%s.%f') FROM announcements "
                            "WHERE id = ?",
                            3, {id});
    }
};

TEST_F(RecordTest, InsertFillsBothTimesWithOneReadingAndTakesTheNewKey) {
    // The two readings enclose both inserts, which bounds the filled times without knowing them
    // exactly.
    common::Time before = database::Now();
    Announcement first = insert("첫 공지");
    Announcement second = insert("둘째");
    common::Time after = database::Now();

    EXPECT_GT(first.id, 0u);
    EXPECT_GT(second.id, first.id);
    // This holds only if one clock reading serves both fields; two readings could fall in
    // different milliseconds.
    EXPECT_EQ(first.created_at, first.updated_at);
    EXPECT_GE(first.created_at, before);
    EXPECT_LE(second.created_at, after);

    auto back = run(database::FirstByID<Announcement>(db(), std::to_string(first.id)));
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Comparing the copy in memory with the row read back also shows that the filled times carry
    // no more precision than the column keeps; otherwise they would differ after the round trip.
    EXPECT_EQ(std::tie(back->id, back->created_at, back->updated_at, back->deleted_at, back->title,
                       back->content),
              std::tie(first.id, first.created_at, first.updated_at, first.deleted_at, first.title,
                       first.content));
}

TEST_F(RecordTest, InsertedAccountWithoutRoleTakesTheColumnDefault) {
    User u{.username = "lee", .password_hash = "$2a$10$hash"};
    ASSERT_TRUE(run(database::Insert(db(), u)).ok());
    // The default reaches the caller's object as well as the row, so the account can be used
    // without reading it again.
    EXPECT_EQ(u.role, "user");
    auto back =
        run(database::First<User>(db(), {"username", "LEE"}));  // the collation ignores case
    ASSERT_TRUE(back.ok()) << back.error().message;
    // The name comes back in its stored spelling, "lee", although the lookup asked for "LEE".
    EXPECT_EQ(std::tie(back->id, back->username, back->password_hash, back->role),
              std::tie(u.id, u.username, u.password_hash, u.role));
}

TEST_F(RecordTest, LocalTimesRoundTripWhateverTheServerZone) {
    // With the session at UTC, the 12:34:56 expected below is the client's local wall-clock time,
    // written as it stands and not shifted by the server.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT @@session.time_zone", 1), (Table{{"+00:00"}}));
    // Hour, minute, second and millisecond all differ, so a swapped part or a lost fraction would
    // show.
    common::Time t = local(12, 34, 56, 789);
    Announcement b{.created_at = t, .updated_at = t, .title = "b"};
    ASSERT_TRUE(run(database::Insert(db(), b)).ok());

    // The server prints six fraction digits, so 789 ms appears as 789000.
    EXPECT_EQ(times(b.id),
              (Table{{"2024-05-06 12:34:56.789000", "2024-05-06 12:34:56.789000", "NULL"}}));
    // Binary results carry times as packed fields and text results as characters, so the same `t`
    // is checked through both reads.
    auto by_id = run(database::FirstByID<Announcement>(db(), std::to_string(b.id)));  // binary rows
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(by_id->created_at, t);
    EXPECT_EQ(by_id->updated_at, t);
    auto listed = run(database::List<Announcement>(db(), {"created_at"}));  // text rows
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].created_at, t);
    EXPECT_EQ((*listed)[0].updated_at, t);
}

TEST_F(RecordTest, LongAndMultibyteTextsComeBackWhole) {
    // Each pass adds two Hangul syllables of three UTF-8 bytes, so `title` is 6,000 characters in
    // 18,000 bytes and `longer` is 36,000 bytes. A length counted in characters would cut the
    // text, and a cut at a buffer's edge could split a syllable.
    std::string title;
    for (int i = 0; i < 3000; ++i) title += "공지";  // 18,000 bytes, far past any first buffer
    std::string longer = title + title;
    Announcement a = insert(title);
    // A short row between two long ones would show leftover bytes if the length or content of the
    // row before it were carried over.
    insert("short");
    insert(longer);
    auto by_id = run(database::FirstByID<Announcement>(db(), std::to_string(a.id)));
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(by_id->title, title);
    auto listed = run(database::List<Announcement>(db(), {"id"}));  // text rows
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].title, title);
    EXPECT_EQ((*listed)[1].title, "short");
    EXPECT_EQ((*listed)[2].title, longer);
    // Binary rows of one statement: the text buffer grows for the first row and again for the last.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT title FROM announcements WHERE id >= ? ORDER BY id", 1,
                           {a.id}),
              (Table{{title}, {"short"}, {longer}}));
}

TEST_F(RecordTest, SaveKeepsCreationAndMovesUpdate) {
    Announcement a = insert("before", local(9, 0, 0, 0));
    // Both times are copied before the save, because Save writes the new update time into `a`
    // itself.
    common::Time created = a.created_at;
    common::Time updated = a.updated_at;
    // Without the pause the save could land in the same millisecond as the insert, and the strict
    // comparison below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.title = "after";
    ASSERT_TRUE(run(database::Save(db(), a)).ok());
    EXPECT_GT(a.updated_at, updated);

    auto back = run(database::FirstByID<Announcement>(db(), std::to_string(a.id)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->title, "after");
    EXPECT_EQ(back->created_at, created);
    EXPECT_EQ(back->updated_at, a.updated_at);
    // The raw count shows that the save changed the existing row and did not add a second one.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT count(*) FROM announcements", 1), (Table{{"1"}}));
}

// The update that found no row and the insert after it are one transaction, so no other writer
// can come between them; the idle connection last used serves every step here.
TEST_F(RecordTest, SaveOfAnUnknownKeyInsertsTheRecordWithItsKey) {
    // The counter belongs to one session, so it sees the save's transaction only because
    // `handle()` and the save share a connection. The rows are returned unparsed so that their
    // number can be asserted before `[0][0]` is read.
    auto begun = [&] {
        return dbtest::Rows(handle(),
                            "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                            "WHERE VARIABLE_NAME = 'COM_BEGIN'",
                            1);
    };
    auto before = begun();
    Announcement a{.id = 7, .title = "seven", .content = "c"};
    ASSERT_TRUE(run(database::Save(db(), a)).ok());
    auto after = begun();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    // A difference of exactly one means that the update without a match and the insert after it
    // shared a single transaction.
    EXPECT_EQ(std::stoi(after[0][0]) - std::stoi(before[0][0]), 1);
    EXPECT_EQ(a.id, 7u);
    // The creation time was left unset, so the inserting save fills it from the same reading as
    // the update time.
    EXPECT_EQ(a.created_at, a.updated_at);
    auto back = run(database::FirstByID<Announcement>(db(), "7"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->title, "seven");
}

// A live row that the update found but left as it was (an identical save within one millisecond;
// here a trigger that keeps updated_at makes every save such a one) already holds the record:
// no transaction and no insert follow.
TEST_F(RecordTest, SaveOfARowItFindsButLeavesAsItWasEndsWithTheUpdate) {
    Announcement a = insert("그대로", local(9, 0, 0, 0));
    dbtest::MustExec(handle(),
                     "CREATE TRIGGER keep_updated_at BEFORE UPDATE ON announcements FOR EACH ROW "
                     "SET NEW.updated_at = OLD.updated_at");
    // Returns -1 when the counter is missing. Three such answers would give 0 on the left of the
    // statement check below and 1 on the right, so a missing counter fails the test.
    auto count = [&](const std::string& name) {
        auto rows = dbtest::Rows(handle(),
                                 "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                 "WHERE VARIABLE_NAME = '" +
                                     name + "'",
                                 1);
        return rows.size() == 1 ? std::stoi(rows[0][0]) : -1;
    };
    const Table before = times(a.id);
    const int begun = count("COM_BEGIN");
    // Two readings in a row show what a reading itself adds; the save must add one statement.
    const int first = count("COM_STMT_EXECUTE");
    const int second = count("COM_STMT_EXECUTE");
    ASSERT_TRUE(run(database::Save(db(), a)).ok());
    const int third = count("COM_STMT_EXECUTE");
    // If a reading adds nothing to the counter, the save must add 1; if it adds 1 itself, `third -
    // second` must be 2. A follow-up insert would raise the difference by one more and fail here.
    EXPECT_EQ(third - second, second - first + 1);
    EXPECT_EQ(count("COM_BEGIN"), begun);
    // Equal times prove that the trigger worked and the save really changed nothing.
    EXPECT_EQ(times(a.id), before);
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT count(*) FROM announcements", 1), (Table{{"1"}}));
}

TEST_F(RecordTest, SaveOfADeletedRowRevivesItButKeepsItsCreation) {
    Announcement a = insert("old", local(9, 0, 0, 0));
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(a.id))).ok());
    // SoftDelete was given only the key, so `a` still has no deletion time. Saving that unset
    // value is what clears the stored one and revives the row.
    a.title = "new";
    a.created_at = local(10, 0, 0, 0);  // a stale or altered copy must not rewrite the creation
    ASSERT_TRUE(run(database::Save(db(), a)).ok());

    // The raw row still has the creation at 09:00, not the 10:00 put into the copy.
    Table stored = times(a.id);
    EXPECT_EQ(stored[0][0], "2024-05-06 09:00:00.000000");
    EXPECT_EQ(stored[0][2], "NULL");
    // Lookups skip deleted rows, so finding the row by its key confirms the revival from the
    // reader's side too.
    auto back = run(database::FirstByID<Announcement>(db(), std::to_string(a.id)));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->title, "new");
    EXPECT_EQ(back->updated_at, a.updated_at);
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT count(*) FROM announcements", 1), (Table{{"1"}}));
}

TEST_F(RecordTest, SoftDeletedRowsAreInvisibleAndDeletingAgainChangesNothing) {
    Announcement gone = insert("gone", local(9, 0, 0, 0));
    Announcement kept = insert("kept", local(8, 0, 0, 0));
    // Taken before the deletion, so that a change to either of the two older times would show.
    Table before = times(gone.id);
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(gone.id))).ok());
    Table deleted = times(gone.id);
    EXPECT_EQ(deleted[0][0], before[0][0]);
    EXPECT_EQ(deleted[0][1], before[0][1]);  // updated_at keeps its value
    EXPECT_NE(deleted[0][2], "NULL");

    // A deleted row gives the same answer as a key that was not there.
    auto found = run(database::FirstByID<Announcement>(db(), std::to_string(gone.id)));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, common::ErrorCode::kNotFound);
    // Created at 09:00 against 08:00, `gone` would lead this descending list if it were still
    // visible.
    auto listed = run(database::List<Announcement>(db(), {"created_at", true}));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, kept.id);
    auto last = run(database::Last<Announcement>(db()));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->id, kept.id);

    // A repeated delete reports success and keeps the first deletion time, so a caller may repeat
    // it without harm to the row.
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(gone.id))).ok());
    EXPECT_EQ(times(gone.id), deleted);
}

TEST_F(RecordTest, ListsFollowTheGivenOrderAndLastTakesTheHighestKey) {
    // An empty table is a success with no elements for a list, but not-found for Last, which has
    // no record to return.
    auto empty = run(database::List<Announcement>(db(), {"created_at", true}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto none = run(database::Last<Announcement>(db()));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, common::ErrorCode::kNotFound);

    // Key order and time order differ on purpose: the keys run middle, late, early and the times
    // early, middle, late. A list that fell back to key order would then fail in both directions.
    insert("middle", local(10, 0, 0, 0));
    insert("late", local(11, 0, 0, 0));
    Announcement newest_key = insert("early", local(9, 0, 0, 0));
    auto titles = [&](bool descending) {
        std::vector<std::string> out;
        auto r = run(database::List<Announcement>(db(), {"created_at", descending}));
        EXPECT_TRUE(r.ok());
        for (const auto& a : *r) out.push_back(a.title);
        return out;
    };
    EXPECT_EQ(titles(true), (std::vector<std::string>{"late", "middle", "early"}));
    EXPECT_EQ(titles(false), (std::vector<std::string>{"early", "middle", "late"}));
    auto last = run(database::Last<Announcement>(db()));
    ASSERT_TRUE(last.ok());
    // The highest key belongs to "early", while the latest time belongs to "late", so this tells
    // apart the two meanings of last.
    EXPECT_EQ(last->id, newest_key.id);
}

TEST_F(RecordTest, IDSegmentsAddressOnlyTheRowTheyNameAsANumber) {
    // Rows 7 and 10 exist, so a server-side text conversion of "7abc" or "1e1" would find one.
    for (std::uint64_t id : {7u, 10u}) {
        // Saving an unknown key keeps that key, which is how the rows get exactly 7 and 10. The
        // title repeats the key, so the final query reveals a row that was overwritten.
        Announcement a{.id = id, .title = std::to_string(id)};
        ASSERT_TRUE(run(database::Save(db(), a)).ok());
    }
    struct Case {
        std::string_view segment;
        bool found;
    };
    // A sign or leading zeros still parse to 7, but trailing letters and exponent forms are
    // refused as a whole. The last segment exceeds 18446744073709551615, the largest unsigned
    // 64-bit value, and must be not-found, neither clamped nor wrapped onto another key.
    for (const Case& c : std::initializer_list<Case>{{"7", true},
                                                     {"+7", true},
                                                     {"007", true},
                                                     {"7abc", false},
                                                     {"abc", false},
                                                     {"1e1", false},
                                                     {"0", false},
                                                     {"-3", false},
                                                     {"99999999999999999999", false}}) {
        SCOPED_TRACE(c.segment);
        auto r = run(database::FirstByID<Announcement>(db(), c.segment));
        EXPECT_EQ(r.ok(), c.found);
        if (r.ok()) {
            EXPECT_EQ(r->id, 7u);
        } else {
            EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
        }
        // Segments that do name row 7 stop here, since the calls below would delete or rename it.
        if (c.found) continue;
        // For a segment that names no row, both calls report success and touch nothing. UpdateByID
        // differs: it answers not-found in the same situation.
        ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), c.segment)).ok());
        ASSERT_TRUE(
            run(database::UpdateColumnByID<Announcement>(db(), "title", "x", c.segment)).ok());
    }
    EXPECT_EQ(
        dbtest::Rows(handle(), "SELECT id, title FROM announcements WHERE deleted_at IS NULL", 2),
        (Table{{"7", "7"}, {"10", "10"}}));
}

TEST_F(RecordTest, UpdateColumnSetsTheColumnAndUpdateTimeOfLiveRowsOnly) {
    // Both times start equal, so `updated_at > created_at`, computed by the server, tells whether
    // a row was updated without knowing the clock.
    common::Time nine = local(9, 0, 0, 0);
    User live{.created_at = nine, .updated_at = nine, .username = "live", .password_hash = "h"};
    User gone{.created_at = nine, .updated_at = nine, .username = "gone", .password_hash = "h"};
    ASSERT_TRUE(run(database::Insert(db(), live)).ok());
    ASSERT_TRUE(run(database::Insert(db(), gone)).ok());
    ASSERT_TRUE(run(database::SoftDelete<User>(db(), std::to_string(gone.id))).ok());

    for (const User* u : {&live, &gone}) {
        // The call succeeds for the deleted account too; only the stored rows below show that it
        // was passed over.
        auto st = run(database::UpdateColumnByID<User>(db(), "role", auth::kRoleAdmin,
                                                       std::to_string(u->id)));
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    EXPECT_EQ(
        dbtest::Rows(handle(),
                     "SELECT username, role, updated_at > created_at FROM users ORDER BY id", 3),
        (Table{{"live", "admin", "1"}, {"gone", "user", "0"}}));
    // The row is live, so the refusal can only be about the column name.
    auto unknown =
        run(database::UpdateColumnByID<User>(db(), "rank", "x", std::to_string(live.id)));
    EXPECT_FALSE(unknown.ok());
}

TEST_F(RecordTest, UpdateByIDWritesOnlyTheGivenColumnsAndAnswersTheStoredRow) {
    Announcement a = insert("제목", local(9, 0, 0, 0));
    Announcement other = insert("다른 공지", local(9, 0, 0, 0));
    // The second row is a control: an update with too wide a condition would change its times or
    // texts.
    Table other_times = times(other.id);
    // Another writer's change that this caller never saw must survive its update.
    dbtest::MustExec(handle(), "UPDATE announcements SET content = 'someone else' WHERE id = " +
                                   std::to_string(a.id));
    const database::Assign title[] = {{"title", "새 제목"}};
    // Times are kept to the millisecond: the update must come in a later one than the insert.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto r = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), title));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(std::tie(r->id, r->created_at, r->deleted_at),
              std::tie(a.id, a.created_at, a.deleted_at));
    EXPECT_EQ(r->title, "새 제목");
    // The answer holds text that `a` does not have, so it must come from the stored row and not
    // from the caller's values.
    EXPECT_EQ(r->content, "someone else");
    EXPECT_GT(r->updated_at, a.updated_at);
    EXPECT_EQ(times(a.id)[0][0], "2024-05-06 09:00:00.000000");

    // No columns at all still refreshes the update time and nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // The leading plus must address the same row, as it does for lookups.
    auto bare = run(database::UpdateByID<Announcement>(db(), "+" + std::to_string(a.id), {}));
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_GT(bare->updated_at, r->updated_at);
    EXPECT_EQ(std::tie(bare->title, bare->content), std::tie(r->title, r->content));

    EXPECT_EQ(dbtest::Rows(handle(), "SELECT title, content FROM announcements ORDER BY id", 2),
              (Table{{"새 제목", "someone else"}, {"다른 공지", "본문"}}));
    EXPECT_EQ(times(other.id), other_times);
}

TEST_F(RecordTest, UpdateByIDOfNoLiveRowIsNotFoundAndWritesNothing) {
    Announcement gone = insert("지운 공지", local(9, 0, 0, 0));
    ASSERT_TRUE(run(database::SoftDelete<Announcement>(db(), std::to_string(gone.id))).ok());
    Table before = times(gone.id);
    const database::Assign values[] = {{"title", "되살림"}, {"content", "x"}};
    // A deleted key, an absent key, a word, zero and a negative number all get the same code and
    // message, so a caller cannot tell the cases apart.
    for (std::string segment : {std::to_string(gone.id), std::string("999"), std::string("abc"),
                                std::string("0"), std::string("-1")}) {
        SCOPED_TRACE(segment);
        auto r = run(database::UpdateByID<Announcement>(db(), segment, values));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
        EXPECT_EQ(r.error().message, "record not found");
    }
    EXPECT_EQ(times(gone.id), before);
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT id, title, content FROM announcements", 3),
              (Table{{std::to_string(gone.id), "지운 공지", "본문"}}));
}

// Two identical edits within one millisecond leave the row as it was, and the server then
// reports no changed row although one matched. A trigger that keeps updated_at makes every
// edit that repeats the stored texts such an edit.
TEST_F(RecordTest, UpdateByIDFindsARowThatItMatchedButLeftUnchanged) {
    Announcement a = insert("같음", local(9, 0, 0, 0));
    dbtest::MustExec(handle(),
                     "CREATE TRIGGER keep_updated_at BEFORE UPDATE ON announcements FOR EACH ROW "
                     "SET NEW.updated_at = OLD.updated_at");
    const database::Assign same[] = {{"title", "같음"}};
    // Checks the precondition first: setting an existing row's title to the text it already has
    // gives an affected count of 0. This connection therefore counts changed rows, not matched
    // ones, and the case tested below really arises.
    std::array<database::Value, 2> probe{database::Value("같음"), database::Value(a.id)};
    auto changed = run(db().Write({"UPDATE announcements SET title = ? WHERE id = ?", probe},
                                  std::source_location::current()));
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    ASSERT_EQ(changed->affected, 0u) << "the fixture must make an edit change nothing";

    // An affected count of 0 must not be taken as a missing row here; the stored row is still the
    // answer.
    auto r = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), same));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(std::tie(r->id, r->created_at, r->updated_at, r->title),
              std::tie(a.id, a.created_at, a.updated_at, a.title));
}

TEST_F(RecordTest, FailedUpdateByIDLeavesTheRowAsItWas) {
    Announcement a = insert("그대로", local(9, 0, 0, 0));
    Table before = times(a.id);
    // One byte more than a MySQL TEXT column can hold.
    const std::string over(65536, 'a');
    // The title alone would be accepted. It shares one update with the oversized content, so it
    // must not be stored either.
    const database::Assign values[] = {{"title", "바뀌면 안 됨"}, {"content", over}};
    auto r = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), values));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, common::ErrorCode::kInternal);
    EXPECT_EQ(r.error().message, "Error 1406 (22001): Data too long for column 'content' at row 1");
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT title, content FROM announcements", 2),
              (Table{{"그대로", "본문"}}));
    EXPECT_EQ(times(a.id), before);

    // A misspelt column is refused with the layer's own message, which names column and table and
    // has no server error number.
    const database::Assign unknown[] = {{"titel", "x"}};
    auto misspelt = run(database::UpdateByID<Announcement>(db(), std::to_string(a.id), unknown));
    ASSERT_FALSE(misspelt.ok());
    EXPECT_EQ(misspelt.error().message, "no column `titel` in `announcements`");
}

TEST_F(RecordTest, ADeletedAccountsNameStaysTaken) {
    User first{.username = "bob", .password_hash = "h"};
    ASSERT_TRUE(run(database::Insert(db(), first)).ok());
    ASSERT_TRUE(run(database::SoftDelete<User>(db(), std::to_string(first.id))).ok());
    // The lookup cannot see the deleted account, yet the insert below still meets its name,
    // because the unique index covers deleted rows as well. A not-found answer therefore does not
    // mean that a name is free.
    auto lookup = run(database::First<User>(db(), {"username", "bob"}));
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().message, "record not found");

    User again{.username = "bob", .password_hash = "h"};
    auto st = run(database::Insert(db(), again));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "Error 1062 (23000): Duplicate entry 'bob' for key 'idx_users_username'");
    // A failed insert leaves the key at zero, so the record does not look stored.
    EXPECT_EQ(again.id, 0u);
}

}  // namespace
