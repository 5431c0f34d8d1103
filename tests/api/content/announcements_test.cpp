// Announcements through the real server: listing, creating, editing and deleting.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content_fixture.h"

namespace contenttest {
namespace {

// Drives the announcement endpoints over HTTP and checks the replies against the list and the
// stored rows. Tests make their records through create, act on them with call, and read the table
// back with row or sql. Where the order of two writers matters, a LockSession holds the row, waits
// until the server's UPDATE is stuck on it, then commits; where any order will do, threads start
// together from a latch. Exact row counts and whole-list comparisons need the table to be empty
// when a test begins. The key list below is compared as a vector, so the order of fields counts
// too.
const std::vector<std::string> kAnnouncementKeys = {"id", "createdAt", "updatedAt", "title",
                                                    "content"};

// A session of the test's own on the server's database. Holding a row lock in it stops the
// server's requests at their first write of that row, which puts their steps and another
// writer's in a chosen order.
class LockSession final {
public:
    // Fatal assertions cannot be used in a constructor, so a failed connection is only recorded
    // and the test body goes on; its Exec calls then record failures of their own.
    LockSession() {
        const std::string socket = testsupport::ServicesEnv().at("MYSQL_SOCKET");
        if (mysql_real_connect(m_.get(), nullptr, "root", nullptr, kDatabase, 0, socket.c_str(),
                               0) == nullptr) {
            ADD_FAILURE() << "connecting: " << mysql_error(m_.get());
        }
    }

    // A failed statement marks the test as failed but does not stop it, so the caller still gets
    // to its COMMIT and its joins.
    void Exec(const std::string& sql) {
        if (mysql_query(m_.get(), sql.c_str()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(m_.get());
            return;
        }
        // SELECT ... FOR UPDATE returns rows, and these must be taken off the connection before
        // the next statement can be sent. For statements without rows the result is null, which
        // mysql_free_result accepts.
        mysql_free_result(mysql_store_result(m_.get()));
    }

    // Waits, up to ten seconds, until `n` other sessions on the test database run an UPDATE of
    // announcements: with the lock held here, each of them is stopped at the locked row.
    bool WaitForWriters(int n) {
        // 500 polls 20 ms apart make the ten seconds, with the time of the queries on top.
        for (int i = 0; i < 500; ++i) {
            // The match is exact: more writers than `n` do not count as success, and the -1 of a
            // failed query never matches.
            if (writers() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // Counts the UPDATEs now running, by their text in the process list. A statement waiting for a
    // row lock is still listed with its text, while an idle connection has a NULL INFO and drops
    // out. The pattern needs the backquoted table name at the very start, so a change in how the
    // server words its UPDATE makes WaitForWriters time out. The database named here has to be the
    // one kDatabase names.
    int writers() {
        constexpr char kSQL[] =
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'api_content' AND "
            "ID <> CONNECTION_ID() AND INFO LIKE 'UPDATE `announcements`%'";
        if (mysql_query(m_.get(), kSQL) != 0) {
            ADD_FAILURE() << mysql_error(m_.get());
            return -1;
        }
        MYSQL_RES* res = mysql_store_result(m_.get());
        MYSQL_ROW row = res == nullptr ? nullptr : mysql_fetch_row(res);
        // COUNT(*) yields one row even for zero matches, so -1 means that the result could not be
        // read. The number is converted before the free because row points into res.
        int n = row == nullptr ? -1 : std::stoi(row[0]);
        mysql_free_result(res);
        return n;
    }

    // Closing the connection rolls back a transaction still open, so a test that leaves early does
    // not keep the row locked.
    struct Closer {
        void operator()(MYSQL* m) const { mysql_close(m); }
    };
    std::unique_ptr<MYSQL, Closer> m_{mysql_init(nullptr)};
};

class AnnouncementApi : public ContentApi {
protected:
    // The texts are pasted into the JSON unescaped, so they must hold no quotes, backslashes or
    // control characters. The call leaves out the token argument, which sends it with
    // administrator rights; an empty token would make it anonymous. A status other than 201 is
    // recorded without stopping, since a function that returns a value cannot use ASSERT.
    static Fields create(const std::string& title, const std::string& content) {
        auto r = call("POST", "/api/announcements",
                      R"({"title":")" + title + R"(","content":")" + content + "\"}");
        EXPECT_EQ(r.status, 201) << r.body;
        return Record(r.body);
    }

    // title, content and whether the row is live, as stored.
    static std::string row(const std::string& id) {
        // Columns come back joined by tabs, with 1 for a live row and 0 for a deleted one, as in
        // "제목\t내용\t1".
        return sql("SELECT title, content, deleted_at IS NULL FROM announcements WHERE id = " + id);
    }

    // Times are compared in milliseconds, so a pause of 3 ms gives the next write a strictly later
    // one.
    static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST_F(AnnouncementApi, ListIsAnEmptyArrayThenNewestFirst) {
    auto empty = call("GET", "/api/announcements", {}, "");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");
    EXPECT_EQ(empty.Header("Content-Type"), "application/json");

    Fields older = create("첫째", "본문 하나");
    // Without the pause both could carry the same creation time, and newest first would not decide
    // their order.
    tick();
    Fields newer = create("둘째", "본문 <둘>");
    auto list = call("GET", "/api/announcements", {}, "");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(Records(list.body), (std::vector<Fields>{newer, older}));
    EXPECT_NE(list.body.find(R"("content":"본문 \u003c둘\u003e")"), std::string::npos) << list.body;
}

TEST_F(AnnouncementApi, CreateAnswersTheWholeRecordWithEqualTimesAndTextsAsTyped) {
    // In the raw string \n stays a two-character JSON escape, which the server decodes to a real
    // newline. A title of spaces alone is not empty and is accepted.
    auto r = call("POST", "/api/announcements", R"({"title":"   ","content":" 줄\n바꿈 "})");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    Fields rec = Record(r.body);
    EXPECT_EQ(Keys(rec), kAnnouncementKeys);
    EXPECT_EQ(Get(rec, "createdAt"), Get(rec, "updatedAt"));
    EXPECT_EQ(Get(rec, "title"), "   ");
    EXPECT_EQ(Get(rec, "content"), " 줄\n바꿈 ");
    // Hex makes the blanks visible: 202020 is the three spaces, and the content reads 20, ECA484
    // (줄), 0A, EBB094 (바), EABF88 (꿈), 20.
    EXPECT_EQ(
        sql("SELECT HEX(title), HEX(content) FROM announcements WHERE id = " + Get(rec, "id")),
        "202020\t20ECA4840AEBB094EABF8820");
}

TEST_F(AnnouncementApi, CreateRefusesMissingOrEmptyTextsAndStoresNothing) {
    // Absent, empty and wrongly typed texts, a body that is no object and cut-off JSON all get the
    // same message.
    for (std::string body : {R"({"title":"t"})", R"({"title":"t","content":""})",
                             R"({"content":"c"})", R"({"title":"","content":"c"})", R"({})",
                             R"({"title":"t","content":5})", R"(["t","c"])", "{\"title\":"}) {
        SCOPED_TRACE(body);
        auto r = call("POST", "/api/announcements", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, ErrorBody("제목과 내용을 입력해주세요"));
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM announcements"), "0");
}

TEST_F(AnnouncementApi, EditReplacesOnlyNonEmptyTextsAndMovesOnlyUpdatedAt) {
    Fields rec = create("제목", "내용");
    const std::string id = Get(rec, "id");
    struct Case {
        std::string body;
        std::string title;  // expected afterwards
        std::string content;
    };
    // The cases build on one another, so their order matters: the third expects the title set by
    // the second. They also show that an unknown key is ignored, that null leaves a text as it
    // was, and that "TITLE" is taken as title.
    for (const Case& c : std::vector<Case>{
             {"{}", "제목", "내용"},
             {R"({"title":"새 제목"})", "새 제목", "내용"},
             {R"({"content":"새 내용","other":1})", "새 제목", "새 내용"},
             {R"({"title":"","content":""})", "새 제목", "새 내용"},
             {R"({"TITLE":"대문자","content":null})", "대문자", "새 내용"},
         }) {
        SCOPED_TRACE(c.body);
        tick();
        auto r = call("PUT", "/api/announcements/" + id, c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        Fields after = Record(r.body);
        EXPECT_EQ(Keys(after), kAnnouncementKeys);
        EXPECT_EQ(Get(after, "id"), id);
        EXPECT_EQ(Get(after, "createdAt"), Get(rec, "createdAt"));
        // Holds for the "{}" case as well: an edit that changes no text still moves updatedAt.
        EXPECT_GT(Millis(Get(after, "updatedAt")), Millis(Get(rec, "updatedAt")));
        EXPECT_EQ(Get(after, "title"), c.title);
        EXPECT_EQ(Get(after, "content"), c.content);
        EXPECT_EQ(row(id), c.title + "\t" + c.content + "\t1");
        auto listed = Records(call("GET", "/api/announcements", {}, "").body);
        EXPECT_EQ(listed, std::vector<Fields>{after});
        // The next case is measured against this reply, so updatedAt has to grow at every step.
        rec = after;
    }
}

TEST_F(AnnouncementApi, EditOfAnIdThatAddressesNoLiveRowIsNotFound) {
    Fields live = create("살아있음", "본문");
    Fields gone = create("지움", "본문");
    ASSERT_EQ(call("DELETE", "/api/announcements/" + Get(gone, "id")).status, 204);
    // The live id is used to build near misses: with a minus sign before it or letters after it,
    // it must not reach the live row. The id of twenty nines is too large for a 64-bit integer.
    const std::string live_id = Get(live, "id");
    for (std::string id :
         {std::string("abc"), Get(gone, "id"), std::string("0"), std::string("-") + live_id,
          live_id + "abc", std::string("999999"), std::string("99999999999999999999")}) {
        SCOPED_TRACE(id);
        auto r = call("PUT", "/api/announcements/" + id, R"({"title":"바꿈"})");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, ErrorBody("공지사항을 찾을 수 없습니다"));
    }
    // The deleted one stays deleted, and nothing was written anywhere.
    EXPECT_EQ(row(Get(gone, "id")), "지움\t본문\t0");
    EXPECT_EQ(row(live_id), "살아있음\t본문\t1");
    // The count includes the deleted row, since deletion only sets deleted_at.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM announcements"), "2");
}

// A deletion, made here as DELETE makes it and held uncommitted, commits while the edit stands
// between finding the announcement and writing it.
TEST_F(AnnouncementApi, EditOvertakenByADeletionIsNotFoundAndTheAnnouncementStaysDeleted) {
    Fields rec = create("원래 제목", "원래 내용");
    const std::string id = Get(rec, "id");
    LockSession deleter;
    deleter.Exec("START TRANSACTION");
    // The uncommitted change is invisible to the server's plain read, so the edit still finds the
    // announcement live, then blocks on the row lock when it writes.
    deleter.Exec("UPDATE announcements SET deleted_at = NOW(3) WHERE id = " + id +
                 " AND deleted_at IS NULL");
    testsupport::RawReply edit;
    std::thread editor(
        [&] { edit = call("PUT", "/api/announcements/" + id, R"({"title":"바뀐 제목"})"); });
    // The result is only kept here and asserted after the join. Returning at this point would
    // destroy a joinable thread, which terminates the program, and the edit needs the COMMIT to
    // get past the lock.
    const bool waited = deleter.WaitForWriters(1);
    deleter.Exec("COMMIT");
    editor.join();
    ASSERT_TRUE(waited) << "the edit never reached its write";

    EXPECT_EQ(edit.status, 404);
    EXPECT_EQ(edit.body, ErrorBody("공지사항을 찾을 수 없습니다"));
    // The title is still the old one: the blocked UPDATE, once released, must not touch a row that
    // has been deleted meanwhile.
    EXPECT_EQ(row(id), "원래 제목\t원래 내용\t0");
    EXPECT_EQ(call("GET", "/api/announcements", {}, "").body, "[]");
}

// Both edits have read the announcement before either writes; each keeps the other's field.
TEST_F(AnnouncementApi, OverlappingEditsOfDifferentFieldsBothSurvive) {
    Fields rec = create("제목", "내용");
    const std::string id = Get(rec, "id");
    LockSession holder;
    holder.Exec("START TRANSACTION");
    // Locks the row without changing it, so both edits can read it and then queue at their writes.
    holder.Exec("SELECT id FROM announcements WHERE id = " + id + " FOR UPDATE");
    testsupport::RawReply by_title, by_content;
    std::thread title_editor(
        [&] { by_title = call("PUT", "/api/announcements/" + id, R"({"title":"새 제목"})"); });
    std::thread content_editor(
        [&] { by_content = call("PUT", "/api/announcements/" + id, R"({"content":"새 내용"})"); });
    // Two blocked writers prove that both edits are past their reads. If an edit wrote back the
    // whole record it had read, the second would undo the first.
    const bool waited = holder.WaitForWriters(2);
    holder.Exec("COMMIT");
    title_editor.join();
    content_editor.join();
    ASSERT_TRUE(waited) << "the edits never reached their writes";

    ASSERT_EQ(by_title.status, 200) << by_title.body;
    ASSERT_EQ(by_content.status, 200) << by_content.body;
    Fields after_title = Record(by_title.body);
    Fields after_content = Record(by_content.body);
    EXPECT_EQ(Get(after_title, "title"), "새 제목");
    EXPECT_EQ(Get(after_content, "content"), "새 내용");
    EXPECT_EQ(row(id), "새 제목\t새 내용\t1");
    // Each reply is the row as stored after its own edit, so the later one shows both changes.
    const Fields both = {{"title", "새 제목"}, {"content", "새 내용"}};
    // Keeps just the two texts, because the replies also carry times, which may differ.
    auto texts = [](const Fields& f) {
        return Fields{{"title", Get(f, "title")}, {"content", Get(f, "content")}};
    };
    // Which edit gets the lock first is not fixed, so either reply may be the one that shows both
    // changes.
    EXPECT_TRUE(texts(after_title) == both || texts(after_content) == both) << by_title.body << "\n"
                                                                            << by_content.body;
}

TEST_F(AnnouncementApi, EditRacingADeletionNeverBringsTheAnnouncementBack) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string id = Get(create("경쟁", "본문"), "id");
        // Neither request is sent until both threads have arrived, which makes the overlap likely
        // but leaves the winner open; hence the repeated rounds and the two accepted outcomes.
        std::latch start(2);
        testsupport::RawReply edit, deletion;
        std::thread editor([&] {
            start.arrive_and_wait();
            edit = call("PUT", "/api/announcements/" + id, R"({"title":"수정"})");
        });
        std::thread deleter([&] {
            start.arrive_and_wait();
            deletion = call("DELETE", "/api/announcements/" + id);
        });
        editor.join();
        deleter.join();
        // The deletion answers 204 in either order, as an edit never removes the row.
        EXPECT_EQ(deletion.status, 204);
        // An edit that answered 200 came first and its text is kept; a 404 changed nothing.
        if (edit.status == 200) {
            EXPECT_EQ(Get(Record(edit.body), "title"), "수정");
            EXPECT_EQ(row(id), "수정\t본문\t0");
        } else {
            EXPECT_EQ(edit.status, 404);
            EXPECT_EQ(edit.body, ErrorBody("공지사항을 찾을 수 없습니다"));
            EXPECT_EQ(row(id), "경쟁\t본문\t0");
        }
    }
    EXPECT_EQ(call("GET", "/api/announcements", {}, "").body, "[]");
}

TEST_F(AnnouncementApi, UnparsableEditIsABadRequestBeforeTheIdIsLookedAt) {
    Fields rec = create("그대로", "본문");
    // A live id, an unused one and one that is no number all give 400; with a readable body the
    // last two would give 404.
    for (std::string id : {Get(rec, "id"), std::string("424242"), std::string("abc")}) {
        for (std::string body : {"{", R"({"title":7})", R"(["x"])", "not json"}) {
            SCOPED_TRACE(id + " " + body);
            auto r = call("PUT", "/api/announcements/" + id, body);
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, ErrorBody("잘못된 요청입니다"));
        }
    }
    EXPECT_EQ(Records(call("GET", "/api/announcements", {}, "").body), std::vector<Fields>{rec});
}

TEST_F(AnnouncementApi, DeleteAnswersNoContentWhetherOrNotARowWent) {
    Fields keep = create("남김", "본문");
    Fields drop = create("삭제", "본문");
    const std::string id = Get(drop, "id");
    auto first = call("DELETE", "/api/announcements/" + id);
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.body, "");
    EXPECT_EQ(first.Header("Content-Type"), std::nullopt);
    EXPECT_EQ(first.Header("Content-Length"), std::nullopt);
    // Kept so that the repeated DELETE below can be shown to leave the first deletion time alone.
    const std::string deleted_at = sql("SELECT deleted_at FROM announcements WHERE id = " + id);
    EXPECT_NE(deleted_at, "NULL");
    EXPECT_EQ(Records(call("GET", "/api/announcements", {}, "").body), std::vector<Fields>{keep});

    for (std::string again : {id, std::string("abc"), std::string("987654")}) {
        SCOPED_TRACE(again);
        auto r = call("DELETE", "/api/announcements/" + again);
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(sql("SELECT deleted_at FROM announcements WHERE id = " + id), deleted_at);
    EXPECT_EQ(row(Get(keep, "id")), "남김\t본문\t1");
}

// The content column is a TEXT column: 65,535 bytes fit, one more is refused by the server in
// strict mode, which the test server runs in.
TEST_F(AnnouncementApi, ContentBeyondTheColumnFailsCreateAndEditWithTheStorageText) {
    // Without strict mode MySQL cuts the text to fit and only warns, so the refusals below would
    // not happen.
    ASSERT_NE(sql("SELECT @@GLOBAL.sql_mode").find("STRICT_TRANS_TABLES"), std::string::npos);
    // The letter a takes one byte in UTF-8, so the length of the string is also its size in bytes.
    const std::string fits(65535, 'a');
    const std::string over(65536, 'a');

    Fields rec = create("한도", fits);
    EXPECT_EQ(Get(rec, "content").size(), 65535u);

    auto created =
        call("POST", "/api/announcements", R"({"title":"넘침","content":")" + over + "\"}");
    EXPECT_EQ(created.status, 500);
    EXPECT_EQ(created.body, ErrorBody("공지사항 생성에 실패했습니다"));

    auto edited =
        call("PUT", "/api/announcements/" + Get(rec, "id"), R"({"content":")" + over + "\"}");
    EXPECT_EQ(edited.status, 404);
    EXPECT_EQ(edited.body,
              ErrorBody("Error 1406 (22001): Data too long for column 'content' at row 1"));
    // The refused creation added no row, and the refused edit left the 65,535 bytes in place.
    EXPECT_EQ(sql("SELECT COUNT(*), LENGTH(content) FROM announcements"), "1\t65535");
}

TEST_F(AnnouncementApi, WritesNeedAnAdministratorAndReadsNeedNobody) {
    Fields rec = create("보호", "본문");
    const std::string path = "/api/announcements/" + Get(rec, "id");
    struct Case {
        std::string method, path, body, token;
        int status;
        std::string error;
    };
    // An absent token gives 401 and an ordinary user's gives 403, for each of the three writes.
    for (const Case& c : std::vector<Case>{
             {"POST", "/api/announcements", R"({"title":"t","content":"c"})", "", 401,
              "인증이 필요합니다"},
             {"PUT", path, R"({"title":"t"})", "", 401, "인증이 필요합니다"},
             {"DELETE", path, "", "", 401, "인증이 필요합니다"},
             {"POST", "/api/announcements", R"({"title":"t","content":"c"})", user_token_, 403,
              "관리자 권한이 필요합니다"},
             {"PUT", path, R"({"title":"t"})", user_token_, 403, "관리자 권한이 필요합니다"},
             {"DELETE", path, "", user_token_, 403, "관리자 권한이 필요합니다"},
         }) {
        SCOPED_TRACE(c.method + " " + c.path + (c.token.empty() ? " anonymous" : " user"));
        auto r = call(c.method, c.path, c.body, c.token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, ErrorBody(c.error));
    }
    EXPECT_EQ(Records(call("GET", "/api/announcements", {}, user_token_).body),
              std::vector<Fields>{rec});
    EXPECT_EQ(sql("SELECT COUNT(*) FROM announcements"), "1");
}

// The guards stand on the write routes themselves, not on the groups: a method that no route
// serves is a 405 for anyone, and the list is reached however its path is spelled.
TEST_F(AnnouncementApi, RouteTableAnswersWrongMethodsBeforeAnyGuard) {
    Fields rec = create("경로", "본문");
    struct Case {
        std::string method, path;
        int status;
        std::optional<std::string> allow;
    };
    // The requests carry no token, so a guard that ran first would show as 401 instead of 405.
    // Letter case and extra trailing slashes still lead to the list, while an extra segment after
    // the id matches no route.
    for (const Case& c : std::vector<Case>{
             {"DELETE", "/api/announcements", 405, "GET, HEAD, POST"},
             {"PATCH", "/api/announcements/5", 405, "PUT, DELETE"},
             {"POST", "/api/download/info", 405, "GET, HEAD, PUT"},
             {"GET", "/API/Announcements/", 200, std::nullopt},
             {"GET", "/api/announcements//", 200, std::nullopt},
             {"PUT", "/api/announcements/7/x", 404, std::nullopt},
         }) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = call(c.method, c.path, {}, "");
        EXPECT_EQ(r.status, c.status) << r.body;
        // Compares optionals, so for the 200 and 404 cases the header must be absent.
        EXPECT_EQ(r.Header("Allow"), c.allow);
        if (c.status == 200) {
            EXPECT_EQ(Records(r.body), std::vector<Fields>{rec});
        }
    }
}

TEST_F(AnnouncementApi, ConcurrentCreationsAreAllStoredWithDistinctIds) {
    constexpr int kCount = 50;
    std::latch start(kCount);
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed; the main thread reads them after the joins.
    std::vector<Fields> made(kCount);
    std::vector<int> statuses(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = call("POST", "/api/announcements",
                          R"({"title":"동시 )" + std::to_string(i) + R"(","content":"c"})");
            statuses[i] = r.status;
            // A failed creation leaves its record empty, and the title check below then reports it
            // under its index.
            if (r.status == 201) made[i] = Record(r.body);
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i], 201);
        EXPECT_EQ(Get(made[i], "title"), "동시 " + std::to_string(i));
        ids.insert(Get(made[i], "id"));
    }
    // The set drops duplicates, so a size of 50 means that no two creations got the same id.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT id), COUNT(DISTINCT title) FROM announcements"), "50\t50");
    EXPECT_EQ(Records(call("GET", "/api/announcements", {}, "").body).size(),
              static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace contenttest
