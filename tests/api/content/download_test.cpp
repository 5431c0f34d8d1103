// Download information through the real server: reading and replacing the current record.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content_fixture.h"

namespace contenttest {
namespace {

// The order matters: it is compared as a whole with the keys in the order the reply wrote them.
const std::vector<std::string> kInfoKeys = {"id",      "createdAt", "updatedAt", "url",
                                            "version", "fileName",  "fileSize"};

class DownloadApi : public ContentApi {
protected:
    static testsupport::RawReply put(const std::string& body) {
        return call("PUT", "/api/download/info", body);
    }
    // The explicit empty token stops call from filling in the administrator's, so the read is
    // shown to work without a login.
    static testsupport::RawReply readInfo() { return call("GET", "/api/download/info", {}, ""); }

    // Every stored row, live or not: id, the four texts, whether it is live.
    static std::string rows() {
        // The last column is 1 for a live row and 0 for one marked deleted, so a replacement that
        // kept the old row would show up as an extra line.
        return sql(
            "SELECT id, url, version, file_name, file_size, deleted_at IS NULL FROM infos "
            "ORDER BY id");
    }
};

TEST_F(DownloadApi, NothingStoredIsNotFound) {
    auto r = readInfo();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, ErrorBody("다운로드 정보가 없습니다"));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// Stores a first record, then replaces it three times. After each step the reply, a separate read
// and the table itself must agree, with the id and creation time unchanged.
TEST_F(DownloadApi, ReplacementsUpdateOneRowInPlace) {
    auto first = put(R"({"url":"https://dl.example/a.zip","version":"1.0","fileName":"a.zip",)"
                     R"("fileSize":"10MB"})");
    ASSERT_EQ(first.status, 200) << first.body;
    Fields rec = Record(first.body);
    EXPECT_EQ(Keys(rec), kInfoKeys);
    EXPECT_EQ(Get(rec, "createdAt"), Get(rec, "updatedAt"));
    EXPECT_EQ(Get(rec, "fileSize"), "10MB");
    auto read = readInfo();
    EXPECT_EQ(read.status, 200);
    // The whole bodies are compared, so the read must render the times exactly as the replacement
    // did.
    EXPECT_EQ(read.body, first.body);
    const std::string id = Get(rec, "id");

    struct Case {
        std::string body;
        std::vector<std::string> texts;  // url, version, fileName, fileSize afterwards
    };
    // The cases run in order on the same row. The first keeps the trailing space of "1 GB ". The
    // second leaves out the file fields, which must become empty instead of keeping "b.zip". The
    // third shows that keys match in any letter case and that null is stored as empty text.
    for (const Case& c : std::vector<Case>{
             {R"({"url":"u2","version":"2.0","fileName":"b.zip","fileSize":"1 GB "})",
              {"u2", "2.0", "b.zip", "1 GB "}},
             {R"({"url":"u3","version":"3.0"})", {"u3", "3.0", "", ""}},
             {R"({"URL":"u4","Version":"4.0","filename":"c","fileSize":null})",
              {"u4", "4.0", "c", ""}},
         }) {
        SCOPED_TRACE(c.body);
        // updatedAt is compared in whole milliseconds and must grow strictly, so two writes within
        // the same millisecond would fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        auto r = put(c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        Fields after = Record(r.body);
        EXPECT_EQ(Get(after, "id"), id);
        EXPECT_EQ(Get(after, "createdAt"), Get(rec, "createdAt"));
        // Compared as numbers because fractions of different length do not sort as text: .45Z
        // would come after .451Z.
        EXPECT_GT(Millis(Get(after, "updatedAt")), Millis(Get(rec, "updatedAt")));
        EXPECT_EQ((std::vector<std::string>{Get(after, "url"), Get(after, "version"),
                                            Get(after, "fileName"), Get(after, "fileSize")}),
                  c.texts);
        EXPECT_EQ(readInfo().body, r.body);
        // Equality with a single line also proves that there is no second row, live or deleted.
        EXPECT_EQ(rows(), id + "\t" + c.texts[0] + "\t" + c.texts[1] + "\t" + c.texts[2] + "\t" +
                              c.texts[3] + "\t1");
        // The next case is measured against this record, so updatedAt must grow at every step and
        // not just since the first.
        rec = after;
    }
}

TEST_F(DownloadApi, RefusedReplacementsChangeNothing) {
    auto stored = put(R"({"url":"keep","version":"1"})");
    ASSERT_EQ(stored.status, 200);
    // Wrong types, empty texts, missing fields and a body that is not JSON all get the same
    // answer. A number for the optional fileSize is refused too, although null is accepted above.
    for (std::string body :
         {R"({"url":"u","version":"v","fileSize":123})", R"({"url":"","version":"v"})",
          R"({"url":"u","version":""})", R"({"url":"u"})", R"({"version":"v"})", R"({})", "nope",
          R"({"url":"u","version":true})"}) {
        SCOPED_TRACE(body);
        auto r = put(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, ErrorBody("url과 version은 필수입니다"));
    }
    // The stored body includes updatedAt, so this also shows that no refused request touched the
    // row's time.
    EXPECT_EQ(readInfo().body, stored.body);
}

TEST_F(DownloadApi, ReplacingNeedsAnAdministrator) {
    // The body sent is a valid one, so the token alone decides: none gives 401, a plain user's
    // gives 403.
    for (std::string token : {std::string(), user_token_}) {
        SCOPED_TRACE(token.empty() ? "anonymous" : "user");
        auto r = call("PUT", "/api/download/info", R"({"url":"u","version":"v"})", token);
        EXPECT_EQ(r.status, token.empty() ? 401 : 403);
        EXPECT_EQ(r.body,
                  ErrorBody(token.empty() ? "인증이 필요합니다" : "관리자 권한이 필요합니다"));
    }
    // SetUp emptied the table, so a count of 0 means that neither request stored anything.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM infos"), "0");
}

// With nothing stored yet every one of these requests may start out needing a new row; only one
// may add it, the rest must replace it. The window is narrow, so the race is run several times.
TEST_F(DownloadApi, ConcurrentReplacementsLeaveOneLiveRow) {
    constexpr int kRounds = 8;
    constexpr int kCount = 32;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        sql("DELETE FROM infos");
        // Holds each thread until all 32 have arrived, so that the requests go out as close
        // together as possible.
        std::latch start(kCount);
        // Sized in advance so that each thread writes only its own element; no lock is needed, and
        // the joins come before the first read.
        std::vector<Fields> saved(kCount);
        std::vector<int> statuses(kCount);
        std::vector<std::thread> threads;
        for (int i = 0; i < kCount; ++i) {
            // i is captured by value, as the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto r = put(R"({"url":"u","version":"v)" + std::to_string(i) + "\"}");
                statuses[i] = r.status;
                if (r.status == 200) saved[i] = Record(r.body);
            });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> ids;
        std::set<std::string> versions;
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(statuses[i], 200);
            ids.insert(Get(saved[i], "id"));
            versions.insert(Get(saved[i], "version"));
        }
        EXPECT_EQ(ids.size(), 1u);
        // 32 different versions mean that each reply carried its own request's version and not
        // that of a rival that wrote in between.
        EXPECT_EQ(versions.size(), static_cast<std::size_t>(kCount));
        // The first number counts all rows and the second the live ones, so a leftover deleted row
        // fails as well.
        ASSERT_EQ(sql("SELECT COUNT(*), SUM(deleted_at IS NULL) FROM infos"), "1\t1");
        Fields current = Record(readInfo().body);
        EXPECT_EQ(Get(current, "id"), *ids.begin());
        EXPECT_EQ(versions.count(Get(current, "version")), 1u);
    }
}

// Two copies of the server on one database, as operators run them: concurrent first
// replacements through both leave one live row, and both copies then read the same record, one
// that a replacement answered with. Replacements one after another: the last one wins for both.
TEST_F(DownloadApi, TwoServerCopiesAgreeOnTheCurrentRecord) {
    // It has its own port but shares the database and Redis, and the test sends the one
    // administrator token to both copies.
    testsupport::ApiServer other(
        testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort()));
    ASSERT_TRUE(other.listening()) << other.process().Stderr();
    testsupport::ApiServer* copies[] = {server_.get(), &other};
    // The version text names the request, so that a reply tells whose replacement it holds.
    auto put = [&](int copy, int round, int request) {
        std::string body = R"({"url":"u","version":"v)";
        body += std::to_string(round);
        body += '.';
        body += std::to_string(request);
        body += R"("})";
        auto r = copies[copy]->Call("PUT", "/api/download/info", body, admin_token_);
        return r ? *r : testsupport::RawReply{};
    };
    auto read = [&](int copy) {
        auto r = copies[copy]->Call("GET", "/api/download/info");
        return r ? *r : testsupport::RawReply{};
    };

    constexpr int kRounds = 10;
    constexpr int kRequests = 4;  // alternating between the copies
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        sql("DELETE FROM infos");
        std::latch start(kRequests);
        std::vector<testsupport::RawReply> replies(kRequests);
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Requests 0 and 2 go to the fixture's server, 1 and 3 to the other copy.
                replies[i] = put(i % 2, round, i);
            });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> answered;
        for (const auto& r : replies) {
            EXPECT_EQ(r.status, 200) << r.body;
            answered.insert(r.body);
        }
        ASSERT_EQ(sql("SELECT COUNT(*), SUM(deleted_at IS NULL) FROM infos"), "1\t1");
        auto first = read(0);
        auto second = read(1);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, second.body);
        // The record left must equal one of the replies in full, times included, so a mix of two
        // replacements would not pass.
        EXPECT_EQ(answered.count(first.body), 1u) << first.body;
    }

    std::string last;
    for (int i = 0; i < 6; ++i) {
        // kRounds as the round number gives v10.0 to v10.5, versions that no earlier round used.
        // The last one, i = 5, goes to the second copy, so the first must then return a record it
        // did not write itself.
        auto r = put(i % 2, kRounds, i);
        ASSERT_EQ(r.status, 200) << r.body;
        last = r.body;
    }
    EXPECT_EQ(read(0).body, last);
    EXPECT_EQ(read(1).body, last);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM infos"), "1");
}

}  // namespace
}  // namespace contenttest
