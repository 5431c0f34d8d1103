#include "announcement/handler.h"

#include <string>
#include <utility>

#include "announcement/json.h"
#include "httpserver/routing/reply.h"

namespace announcement {

namespace {

// Both texts start empty for every request: a key the body lacks stays empty.
struct Input {
    std::string title;
    std::string content;

    common::Status Bind(const httpserver::Context& c) {
        const httpserver::BodyField fields[] = {
            {"title", "Title", &title},
            {"content", "Content", &content},
        };
        return httpserver::BindBody(c, fields);
    }
};

}  // namespace

asio::awaitable<common::Status> Handler::GetAll(httpserver::Context& c) {
    auto all = co_await svc_.GetAll();
    if (!all.ok()) co_return httpserver::ReplyError(c, 500, "공지사항을 불러오지 못했습니다");
    co_return httpserver::ReplyRecords(c, 200, *all);
}

asio::awaitable<common::Status> Handler::Create(httpserver::Context& c) {
    Input in;
    // Texts are taken as typed: a title of blanks is a title.
    if (!in.Bind(c).ok() || in.title.empty() || in.content.empty()) {
        co_return httpserver::ReplyError(c, 400, "제목과 내용을 입력해주세요");
    }
    auto created = co_await svc_.Create(std::move(in.title), std::move(in.content));
    if (!created.ok()) co_return httpserver::ReplyError(c, 500, "공지사항 생성에 실패했습니다");
    co_return httpserver::ReplyRecord(c, 201, *created);
}

asio::awaitable<common::Status> Handler::Update(httpserver::Context& c) {
    Input in;
    // The body is judged before the id, so a malformed edit is a 400 whatever it addresses.
    if (!in.Bind(c).ok()) co_return httpserver::ReplyError(c, 400, "잘못된 요청입니다");
    auto saved = co_await svc_.Update(c.Param("id"), std::move(in.title), std::move(in.content));
    if (!saved.ok()) co_return httpserver::ReplyError(c, 404, saved.error().message);
    co_return httpserver::ReplyRecord(c, 200, *saved);
}

asio::awaitable<common::Status> Handler::Delete(httpserver::Context& c) {
    common::Status deleted = co_await svc_.Delete(c.Param("id"));
    if (!deleted.ok()) co_return httpserver::ReplyError(c, 500, "삭제에 실패했습니다");
    co_return httpserver::ReplyEmpty(c);
}

Handler NewHandler(Service& svc) { return Handler(svc); }

}  // namespace announcement
