#include "database/mysql/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "announcement/announcement.h"
#include "auth/user.h"
#include "database/mysql/migration.h"
#include "db_fixture.h"
#include "download/info.h"

namespace {

using announcement::Announcement;
using auth::User;
using database::RecordTraits;
using Table = std::vector<std::vector<std::string>>;

common::Time local(int hour, int minute, int second, int ms) {
    return database::FromLocal({2024, 5, 6, hour, minute, second, ms});
}

class RecordTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(
            database::Migrate(db(), {RecordTraits<User>::table, RecordTraits<Announcement>::table,
                                     RecordTraits<download::Info>::table})
                .ok());
    }

    Announcement insert(std::string title, common::Time created = {}) {
        Announcement a{.CreatedAt = created, .Title = std::move(title), .Content = "본문"};
        auto st = database::Insert(db(), a);
        EXPECT_TRUE(st.ok()) << st.error().message;
        return a;
    }

    // created_at, updated_at and deleted_at of one row, as the server holds them.
    Table times(std::uint64_t id) {
        return dbtest::Rows(db(),
                            "SELECT DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s.%f'), "
                            "DATE_FORMAT(updated_at, '%Y-%m-%d %H:%i:%s.%f'), "
                            "DATE_FORMAT(deleted_at, '%Y-%m-%d %H:%i:%s.%f') FROM announcements "
                            "WHERE id = ?",
                            3, {id});
    }
};

TEST_F(RecordTest, InsertFillsBothTimesWithOneReadingAndTakesTheNewKey) {
    common::Time before = database::Now();
    Announcement first = insert("첫 공지");
    Announcement second = insert("둘째");
    common::Time after = database::Now();

    EXPECT_GT(first.ID, 0u);
    EXPECT_GT(second.ID, first.ID);
    EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
    EXPECT_GE(first.CreatedAt, before);
    EXPECT_LE(second.CreatedAt, after);

    auto back = database::FirstByID<Announcement>(db(), std::to_string(first.ID));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(std::tie(back->ID, back->CreatedAt, back->UpdatedAt, back->DeletedAt, back->Title,
                       back->Content),
              std::tie(first.ID, first.CreatedAt, first.UpdatedAt, first.DeletedAt, first.Title,
                       first.Content));
}

TEST_F(RecordTest, InsertedAccountWithoutRoleTakesTheColumnDefault) {
    User u{.Username = "lee", .PasswordHash = "$2a$10$hash"};
    ASSERT_TRUE(database::Insert(db(), u).ok());
    EXPECT_EQ(u.Role, "user");
    auto back = database::First<User>(db(), {"username", "LEE"});  // the collation ignores case
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(std::tie(back->ID, back->Username, back->PasswordHash, back->Role),
              std::tie(u.ID, u.Username, u.PasswordHash, u.Role));
}

TEST_F(RecordTest, LocalTimesRoundTripWhateverTheServerZone) {
    EXPECT_EQ(dbtest::Rows(db(), "SELECT @@session.time_zone", 1), (Table{{"+00:00"}}));
    common::Time t = local(12, 34, 56, 789);
    Announcement b{.CreatedAt = t, .UpdatedAt = t, .Title = "b"};
    ASSERT_TRUE(database::Insert(db(), b).ok());

    EXPECT_EQ(times(b.ID),
              (Table{{"2024-05-06 12:34:56.789000", "2024-05-06 12:34:56.789000", "NULL"}}));
    auto by_id = database::FirstByID<Announcement>(db(), std::to_string(b.ID));  // binary rows
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(by_id->CreatedAt, t);
    EXPECT_EQ(by_id->UpdatedAt, t);
    auto listed = database::List<Announcement>(db(), {"created_at"});  // text rows
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].CreatedAt, t);
    EXPECT_EQ((*listed)[0].UpdatedAt, t);
}

TEST_F(RecordTest, LongAndMultibyteTextsComeBackWhole) {
    std::string title;
    for (int i = 0; i < 3000; ++i) title += "공지";  // 18,000 bytes, far past any first buffer
    std::string longer = title + title;
    Announcement a = insert(title);
    insert("short");
    insert(longer);
    auto by_id = database::FirstByID<Announcement>(db(), std::to_string(a.ID));
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(by_id->Title, title);
    auto listed = database::List<Announcement>(db(), {"id"});  // text rows
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].Title, title);
    EXPECT_EQ((*listed)[1].Title, "short");
    EXPECT_EQ((*listed)[2].Title, longer);
    // Binary rows of one statement: the text buffer grows for the first row and again for the last.
    EXPECT_EQ(
        dbtest::Rows(db(), "SELECT title FROM announcements WHERE id >= ? ORDER BY id", 1, {a.ID}),
        (Table{{title}, {"short"}, {longer}}));
}

TEST_F(RecordTest, SaveKeepsCreationAndMovesUpdate) {
    Announcement a = insert("before", local(9, 0, 0, 0));
    common::Time created = a.CreatedAt;
    common::Time updated = a.UpdatedAt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.Title = "after";
    ASSERT_TRUE(database::Save(db(), a).ok());
    EXPECT_GT(a.UpdatedAt, updated);

    auto back = database::FirstByID<Announcement>(db(), std::to_string(a.ID));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Title, "after");
    EXPECT_EQ(back->CreatedAt, created);
    EXPECT_EQ(back->UpdatedAt, a.UpdatedAt);
    EXPECT_EQ(dbtest::Rows(db(), "SELECT count(*) FROM announcements", 1), (Table{{"1"}}));
}

TEST_F(RecordTest, SaveOfAnUnknownKeyInsertsTheRecordWithItsKey) {
    Announcement a{.ID = 7, .Title = "seven", .Content = "c"};
    ASSERT_TRUE(database::Save(db(), a).ok());
    EXPECT_EQ(a.ID, 7u);
    EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
    auto back = database::FirstByID<Announcement>(db(), "7");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Title, "seven");
}

TEST_F(RecordTest, SaveOfADeletedRowRevivesItButKeepsItsCreation) {
    Announcement a = insert("old", local(9, 0, 0, 0));
    ASSERT_TRUE(database::SoftDelete<Announcement>(db(), std::to_string(a.ID)).ok());
    a.Title = "new";
    a.CreatedAt = local(10, 0, 0, 0);  // a stale or altered copy must not rewrite the creation
    ASSERT_TRUE(database::Save(db(), a).ok());

    Table stored = times(a.ID);
    EXPECT_EQ(stored[0][0], "2024-05-06 09:00:00.000000");
    EXPECT_EQ(stored[0][2], "NULL");
    auto back = database::FirstByID<Announcement>(db(), std::to_string(a.ID));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->Title, "new");
    EXPECT_EQ(back->UpdatedAt, a.UpdatedAt);
    EXPECT_EQ(dbtest::Rows(db(), "SELECT count(*) FROM announcements", 1), (Table{{"1"}}));
}

TEST_F(RecordTest, SoftDeletedRowsAreInvisibleAndDeletingAgainChangesNothing) {
    Announcement gone = insert("gone", local(9, 0, 0, 0));
    Announcement kept = insert("kept", local(8, 0, 0, 0));
    Table before = times(gone.ID);
    ASSERT_TRUE(database::SoftDelete<Announcement>(db(), std::to_string(gone.ID)).ok());
    Table deleted = times(gone.ID);
    EXPECT_EQ(deleted[0][0], before[0][0]);
    EXPECT_EQ(deleted[0][1], before[0][1]);  // updated_at keeps its value
    EXPECT_NE(deleted[0][2], "NULL");

    auto found = database::FirstByID<Announcement>(db(), std::to_string(gone.ID));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, common::ErrorCode::kNotFound);
    auto listed = database::List<Announcement>(db(), {"created_at", true});
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, kept.ID);
    auto last = database::Last<Announcement>(db());
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->ID, kept.ID);

    ASSERT_TRUE(database::SoftDelete<Announcement>(db(), std::to_string(gone.ID)).ok());
    EXPECT_EQ(times(gone.ID), deleted);
}

TEST_F(RecordTest, ListsFollowTheGivenOrderAndLastTakesTheHighestKey) {
    auto empty = database::List<Announcement>(db(), {"created_at", true});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto none = database::Last<Announcement>(db());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, common::ErrorCode::kNotFound);

    insert("middle", local(10, 0, 0, 0));
    insert("late", local(11, 0, 0, 0));
    Announcement newest_key = insert("early", local(9, 0, 0, 0));
    auto titles = [&](bool descending) {
        std::vector<std::string> out;
        auto r = database::List<Announcement>(db(), {"created_at", descending});
        EXPECT_TRUE(r.ok());
        for (const auto& a : *r) out.push_back(a.Title);
        return out;
    };
    EXPECT_EQ(titles(true), (std::vector<std::string>{"late", "middle", "early"}));
    EXPECT_EQ(titles(false), (std::vector<std::string>{"early", "middle", "late"}));
    auto last = database::Last<Announcement>(db());
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->ID, newest_key.ID);
}

TEST_F(RecordTest, IDSegmentsAddressOnlyTheRowTheyNameAsANumber) {
    // Rows 7 and 10 exist, so a server-side text conversion of "7abc" or "1e1" would find one.
    for (std::uint64_t id : {7u, 10u}) {
        Announcement a{.ID = id, .Title = std::to_string(id)};
        ASSERT_TRUE(database::Save(db(), a).ok());
    }
    struct Case {
        std::string_view segment;
        bool found;
    };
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
        auto r = database::FirstByID<Announcement>(db(), c.segment);
        EXPECT_EQ(r.ok(), c.found);
        if (r.ok()) {
            EXPECT_EQ(r->ID, 7u);
        } else {
            EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
        }
        if (c.found) continue;
        ASSERT_TRUE(database::SoftDelete<Announcement>(db(), c.segment).ok());
        ASSERT_TRUE(database::UpdateColumnByID<Announcement>(db(), "title", "x", c.segment).ok());
    }
    EXPECT_EQ(dbtest::Rows(db(), "SELECT id, title FROM announcements WHERE deleted_at IS NULL", 2),
              (Table{{"7", "7"}, {"10", "10"}}));
}

TEST_F(RecordTest, UpdateColumnSetsTheColumnAndUpdateTimeOfLiveRowsOnly) {
    common::Time nine = local(9, 0, 0, 0);
    User live{.CreatedAt = nine, .UpdatedAt = nine, .Username = "live", .PasswordHash = "h"};
    User gone{.CreatedAt = nine, .UpdatedAt = nine, .Username = "gone", .PasswordHash = "h"};
    ASSERT_TRUE(database::Insert(db(), live).ok());
    ASSERT_TRUE(database::Insert(db(), gone).ok());
    ASSERT_TRUE(database::SoftDelete<User>(db(), std::to_string(gone.ID)).ok());

    for (const User* u : {&live, &gone}) {
        auto st =
            database::UpdateColumnByID<User>(db(), "role", auth::kRoleAdmin, std::to_string(u->ID));
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    EXPECT_EQ(dbtest::Rows(
                  db(), "SELECT username, role, updated_at > created_at FROM users ORDER BY id", 3),
              (Table{{"live", "admin", "1"}, {"gone", "user", "0"}}));
    auto unknown = database::UpdateColumnByID<User>(db(), "rank", "x", std::to_string(live.ID));
    EXPECT_FALSE(unknown.ok());
}

TEST_F(RecordTest, UpdateByIDWritesOnlyTheGivenColumnsAndAnswersTheStoredRow) {
    Announcement a = insert("제목", local(9, 0, 0, 0));
    Announcement other = insert("다른 공지", local(9, 0, 0, 0));
    Table other_times = times(other.ID);
    // Another writer's change that this caller never saw must survive its update.
    dbtest::MustExec(db(), "UPDATE announcements SET content = 'someone else' WHERE id = " +
                               std::to_string(a.ID));
    const database::Assign title[] = {{"title", "새 제목"}};
    auto r = database::UpdateByID<Announcement>(db(), std::to_string(a.ID), title);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(std::tie(r->ID, r->CreatedAt, r->DeletedAt),
              std::tie(a.ID, a.CreatedAt, a.DeletedAt));
    EXPECT_EQ(r->Title, "새 제목");
    EXPECT_EQ(r->Content, "someone else");
    EXPECT_GT(r->UpdatedAt, a.UpdatedAt);
    EXPECT_EQ(times(a.ID)[0][0], "2024-05-06 09:00:00.000000");

    // No columns at all still refreshes the update time and nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto bare = database::UpdateByID<Announcement>(db(), "+" + std::to_string(a.ID), {});
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_GT(bare->UpdatedAt, r->UpdatedAt);
    EXPECT_EQ(std::tie(bare->Title, bare->Content), std::tie(r->Title, r->Content));

    EXPECT_EQ(dbtest::Rows(db(), "SELECT title, content FROM announcements ORDER BY id", 2),
              (Table{{"새 제목", "someone else"}, {"다른 공지", "본문"}}));
    EXPECT_EQ(times(other.ID), other_times);
}

TEST_F(RecordTest, UpdateByIDOfNoLiveRowIsNotFoundAndWritesNothing) {
    Announcement gone = insert("지운 공지", local(9, 0, 0, 0));
    ASSERT_TRUE(database::SoftDelete<Announcement>(db(), std::to_string(gone.ID)).ok());
    Table before = times(gone.ID);
    const database::Assign values[] = {{"title", "되살림"}, {"content", "x"}};
    for (std::string segment : {std::to_string(gone.ID), std::string("999"), std::string("abc"),
                                std::string("0"), std::string("-1")}) {
        SCOPED_TRACE(segment);
        auto r = database::UpdateByID<Announcement>(db(), segment, values);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
        EXPECT_EQ(r.error().message, "record not found");
    }
    EXPECT_EQ(times(gone.ID), before);
    EXPECT_EQ(dbtest::Rows(db(), "SELECT id, title, content FROM announcements", 3),
              (Table{{std::to_string(gone.ID), "지운 공지", "본문"}}));
}

// Two identical edits within one millisecond leave the row as it was, and the server then
// reports no changed row although one matched. A trigger that keeps updated_at makes every
// edit that repeats the stored texts such an edit.
TEST_F(RecordTest, UpdateByIDFindsARowThatItMatchedButLeftUnchanged) {
    Announcement a = insert("같음", local(9, 0, 0, 0));
    dbtest::MustExec(db(),
                     "CREATE TRIGGER keep_updated_at BEFORE UPDATE ON announcements FOR EACH ROW "
                     "SET NEW.updated_at = OLD.updated_at");
    const database::Assign same[] = {{"title", "같음"}};
    std::array<database::Value, 2> probe{database::Value("같음"), database::Value(a.ID)};
    auto changed = db().Write({"UPDATE announcements SET title = ? WHERE id = ?", probe},
                              std::source_location::current());
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    ASSERT_EQ(changed->affected, 0u) << "the fixture must make an edit change nothing";

    auto r = database::UpdateByID<Announcement>(db(), std::to_string(a.ID), same);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(std::tie(r->ID, r->CreatedAt, r->UpdatedAt, r->Title),
              std::tie(a.ID, a.CreatedAt, a.UpdatedAt, a.Title));
}

TEST_F(RecordTest, FailedUpdateByIDLeavesTheRowAsItWas) {
    Announcement a = insert("그대로", local(9, 0, 0, 0));
    Table before = times(a.ID);
    const std::string over(65536, 'a');
    const database::Assign values[] = {{"title", "바뀌면 안 됨"}, {"content", over}};
    auto r = database::UpdateByID<Announcement>(db(), std::to_string(a.ID), values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, common::ErrorCode::kInternal);
    EXPECT_EQ(r.error().message, "Error 1406 (22001): Data too long for column 'content' at row 1");
    EXPECT_EQ(dbtest::Rows(db(), "SELECT title, content FROM announcements", 2),
              (Table{{"그대로", "본문"}}));
    EXPECT_EQ(times(a.ID), before);

    const database::Assign unknown[] = {{"titel", "x"}};
    auto misspelt = database::UpdateByID<Announcement>(db(), std::to_string(a.ID), unknown);
    ASSERT_FALSE(misspelt.ok());
    EXPECT_EQ(misspelt.error().message, "no column `titel` in `announcements`");
}

TEST_F(RecordTest, ADeletedAccountsNameStaysTaken) {
    User first{.Username = "bob", .PasswordHash = "h"};
    ASSERT_TRUE(database::Insert(db(), first).ok());
    ASSERT_TRUE(database::SoftDelete<User>(db(), std::to_string(first.ID)).ok());
    auto lookup = database::First<User>(db(), {"username", "bob"});
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().message, "record not found");

    User again{.Username = "bob", .PasswordHash = "h"};
    auto st = database::Insert(db(), again);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "Error 1062 (23000): Duplicate entry 'bob' for key 'idx_users_username'");
    EXPECT_EQ(again.ID, 0u);
}

}  // namespace
