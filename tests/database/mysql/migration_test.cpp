/*
 * Runs database::Migrate for three table definitions on a database of the test server and checks
 * both what it reports and what it leaves behind. The statements that Migrate puts into `applied`
 * are compared word for word, then the server's own catalog is read to see the columns and indexes
 * that resulted. The tests start from an empty database, from older tables that differ in known
 * points, and from a name clash that makes one statement fail. After the two successful migrations
 * a second run must find nothing to do.
 */
#include "database/mysql/migration.h"

#include <gtest/gtest.h>

#include "announcement/announcement.h"
#include "auth/user.h"
#include "db_fixture.h"
#include "download/info.h"

namespace {

using Table = std::vector<std::vector<std::string>>;
using database::RecordTraits;

// Migrate works through the tables in this order and the expected statement lists rely on it. The
// failure test needs `users` before `announcements` and `infos` after it.
const std::vector<database::TableDef> kAll = {
    RecordTraits<auth::User>::table,
    RecordTraits<announcement::Announcement>::table,
    RecordTraits<download::Info>::table,
};

// Compared as a whole string, so spacing, backquotes and the order of columns and indexes all
// count. A change to a table's definition has to be repeated here and in the column tables below.
const std::string kCreateUsers =
    "CREATE TABLE `users` (`id` bigint unsigned AUTO_INCREMENT,`created_at` datetime(3) NULL,"
    "`updated_at` datetime(3) NULL,`deleted_at` datetime(3) NULL,`username` varchar(100) NOT "
    "NULL,`password_hash` longtext NOT NULL,`role` varchar(191) DEFAULT 'user',PRIMARY KEY "
    "(`id`),INDEX `idx_users_deleted_at` (`deleted_at`),UNIQUE INDEX `idx_users_username` "
    "(`username`))";
const std::string kCreateAnnouncements =
    "CREATE TABLE `announcements` (`id` bigint unsigned AUTO_INCREMENT,`created_at` datetime(3) "
    "NULL,`updated_at` datetime(3) NULL,`deleted_at` datetime(3) NULL,`title` longtext NOT "
    "NULL,`content` text NOT NULL,PRIMARY KEY (`id`),INDEX `idx_announcements_deleted_at` "
    "(`deleted_at`))";
const std::string kCreateInfos =
    "CREATE TABLE `infos` (`id` bigint unsigned AUTO_INCREMENT,`created_at` datetime(3) NULL,"
    "`updated_at` datetime(3) NULL,`deleted_at` datetime(3) NULL,`url` longtext NOT NULL,"
    "`version` longtext NOT NULL,`file_name` longtext NOT NULL,`file_size` longtext NOT NULL,"
    "PRIMARY KEY (`id`),INDEX `idx_infos_deleted_at` (`deleted_at`))";

// Name, type, nullability, default (NULL when none) and extra, as the server reports them.
const Table kTimes = {
    {"created_at", "datetime(3)", "YES", "NULL", ""},
    {"updated_at", "datetime(3)", "YES", "NULL", ""},
    {"deleted_at", "datetime(3)", "YES", "NULL", ""},
};

// Puts the key and the three time columns, which all three tables begin with, in front of a
// table's own columns. It reads kTimes while the constants below are being initialized, so kTimes
// must stay defined above them.
Table withKey(Table rest) {
    Table out = {{"id", "bigint(20) unsigned", "NO", "NULL", "auto_increment"}};
    out.insert(out.end(), kTimes.begin(), kTimes.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The quotes in 'user' belong to the expected text: the server reports a string default as a
// quoted literal, but a numeric one bare, as with the 7 of `legacy` further down.
const Table kUsersColumns = withKey({
    {"username", "varchar(100)", "NO", "NULL", ""},
    {"password_hash", "longtext", "NO", "NULL", ""},
    {"role", "varchar(191)", "YES", "'user'", ""},
});
const Table kInfosColumns = withKey({
    {"url", "longtext", "NO", "NULL", ""},
    {"version", "longtext", "NO", "NULL", ""},
    {"file_name", "longtext", "NO", "NULL", ""},
    {"file_size", "longtext", "NO", "NULL", ""},
});

// The helpers limit their queries to DATABASE(), so tables of the same name in other databases of
// the server do not mix in.
class MigrationTest : public dbtest::DatabaseTest {
protected:
    Table columns(std::string_view table) {
        // Sorting by position makes the place of a column part of the comparison, so a column
        // added in the wrong spot fails the test.
        return dbtest::Rows(handle(),
                            "SELECT column_name, column_type, is_nullable, column_default, extra "
                            "FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                            "table_name = ? ORDER BY ordinal_position",
                            5, {table});
    }
    // Index name, column and whether it is unique.
    Table indexes(std::string_view table) {
        // An index over several columns would give one row for each of them, in index order.
        return dbtest::Rows(handle(),
                            "SELECT index_name, column_name, IF(non_unique = 0, 'unique', '') "
                            "FROM information_schema.statistics WHERE table_schema = DATABASE() "
                            "AND table_name = ? ORDER BY index_name, seq_in_index",
                            3, {table});
    }
    // Lists views as well as base tables, which the failure test relies on.
    Table tables() {
        return dbtest::Rows(handle(),
                            "SELECT table_name FROM information_schema.tables WHERE "
                            "table_schema = DATABASE() ORDER BY table_name",
                            1);
    }
};

TEST_F(MigrationTest, FreshDatabaseGetsTheDeclaredTablesAndASecondRunChangesNothing) {
    std::vector<std::string> applied;
    ASSERT_TRUE(run(database::Migrate(db(), kAll, &applied)).ok());
    EXPECT_EQ(applied,
              (std::vector<std::string>{kCreateUsers, kCreateAnnouncements, kCreateInfos}));

    EXPECT_EQ(columns("users"), kUsersColumns);
    EXPECT_EQ(columns("announcements"), withKey({{"title", "longtext", "NO", "NULL", ""},
                                                 {"content", "text", "NO", "NULL", ""}}));
    EXPECT_EQ(columns("infos"), kInfosColumns);
    // PRIMARY comes last because the server sorts these names without regard to case; by byte
    // value the capital P would come first.
    EXPECT_EQ(indexes("users"), (Table{{"idx_users_deleted_at", "deleted_at", ""},
                                       {"idx_users_username", "username", "unique"},
                                       {"PRIMARY", "id", "unique"}}));
    EXPECT_EQ(indexes("announcements"), (Table{{"idx_announcements_deleted_at", "deleted_at", ""},
                                               {"PRIMARY", "id", "unique"}}));
    EXPECT_EQ(indexes("infos"),
              (Table{{"idx_infos_deleted_at", "deleted_at", ""}, {"PRIMARY", "id", "unique"}}));

    // Emptied so that what it holds afterwards can only come from the second run.
    applied.clear();
    ASSERT_TRUE(run(database::Migrate(db(), kAll, &applied)).ok());
    EXPECT_EQ(applied, std::vector<std::string>{});
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(MigrationTest, ExistingTablesAreExtendedWithoutLosingAnything) {
    // Differs from the declared table in three points: `username` is too short (50 instead of
    // 100), its unique index has another name, and `role` does not allow NULL. The index on
    // `deleted_at` already fits, so no statement may touch it.
    dbtest::MustExec(handle(),
                     "CREATE TABLE users (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
                     "created_at datetime(3) NULL, updated_at datetime(3) NULL, deleted_at "
                     "datetime(3) NULL, username varchar(50) NOT NULL, password_hash longtext NOT "
                     "NULL, role varchar(191) NOT NULL DEFAULT 'user', UNIQUE KEY username "
                     "(username), INDEX idx_users_deleted_at (deleted_at))");
    dbtest::MustExec(handle(),
                     "INSERT INTO users (username, password_hash, role) VALUES ('kim', 'h', "
                     "'admin')");
    // Lacks `content` and the index on `deleted_at`, and has a column `legacy` that no definition
    // mentions. The table `infos` is missing altogether.
    dbtest::MustExec(handle(),
                     "CREATE TABLE announcements (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
                     "created_at datetime(3) NULL, updated_at datetime(3) NULL, deleted_at "
                     "datetime(3) NULL, title longtext NOT NULL, legacy int NOT NULL DEFAULT 7)");

    std::vector<std::string> applied;
    ASSERT_TRUE(run(database::Migrate(db(), kAll, &applied)).ok());
    EXPECT_EQ(applied, (std::vector<std::string>{
                           "ALTER TABLE `users` MODIFY COLUMN `username` varchar(100) NOT NULL",
                           "ALTER TABLE `users` DROP INDEX `username`",
                           "CREATE UNIQUE INDEX `idx_users_username` ON `users`(`username`)",
                           "ALTER TABLE `users` MODIFY COLUMN `role` varchar(191) DEFAULT 'user'",
                           "ALTER TABLE `announcements` ADD `content` text NOT NULL",
                           "CREATE INDEX `idx_announcements_deleted_at` ON "
                           "`announcements`(`deleted_at`)",
                           kCreateInfos,
                       }));

    EXPECT_EQ(columns("users"), kUsersColumns);
    // `legacy` survives, and `content` stands behind it because ADD without a position appends the
    // column at the end.
    EXPECT_EQ(columns("announcements"), withKey({{"title", "longtext", "NO", "NULL", ""},
                                                 {"legacy", "int(11)", "NO", "7", ""},
                                                 {"content", "text", "NO", "NULL", ""}}));
    EXPECT_EQ(indexes("users"), (Table{{"idx_users_deleted_at", "deleted_at", ""},
                                       {"idx_users_username", "username", "unique"},
                                       {"PRIMARY", "id", "unique"}}));
    // The row written before the migration keeps its values through the changes to both of its
    // columns.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT username, role FROM users", 2),
              (Table{{"kim", "admin"}}));

    applied.clear();
    // The undeclared `legacy` column and the different column order must not count as differences,
    // or each start would alter the table again.
    ASSERT_TRUE(run(database::Migrate(db(), kAll, &applied)).ok());
    EXPECT_EQ(applied, std::vector<std::string>{});
}

TEST_F(MigrationTest, StopsAtTheFirstFailingStatement) {
    // A view is not a base table, so the migration tries to create a table of that name.
    dbtest::MustExec(handle(), "CREATE VIEW announcements AS SELECT 1 AS id");
    std::vector<std::string> applied;
    auto st = run(database::Migrate(db(), kAll, &applied));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Error 1050 (42S01): Table 'announcements' already exists");
    // Only statements that succeeded are listed: the failed CREATE is absent, and so is the one
    // for `infos`, which was never reached.
    EXPECT_EQ(applied, std::vector<std::string>{kCreateUsers});
    // `announcements` is the view from above. `users` stays, since the server commits each CREATE
    // TABLE on its own and a later failure does not undo it.
    EXPECT_EQ(tables(), (Table{{"announcements"}, {"users"}}));
    EXPECT_EQ(log_.Take().size(), 1u);  // the failed statement's entry
}

}  // namespace
