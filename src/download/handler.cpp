/*
 * Answers the download-information requests by calling the service and turning its result into an
 * HTTP reply: the record with 200, or an error status with a message.
 */
#include "download/handler.h"

#include <utility>

#include "download/json.h"
#include "httpserver/routing/reply.h"

namespace download {

asio::awaitable<common::Status> Handler::GetInfo(httpserver::Context& c) {
    auto info = co_await svc_.GetInfo();
    // Any failed read ends as 404, not just an empty table.
    if (!info.ok()) co_return httpserver::ReplyError(c, 404, "다운로드 정보가 없습니다");
    co_return httpserver::ReplyRecord(c, 200, *info);
}

asio::awaitable<common::Status> Handler::Upsert(httpserver::Context& c) {
    Replacement r;
    const httpserver::BodyField fields[] = {
        {"url", "URL", &r.url},
        {"version", "Version", &r.version},
        {"fileName", "FileName", &r.file_name},
        {"fileSize", "FileSize", &r.file_size},
    };
    // A body that fails to bind and an empty url or version share one reply; an empty file name or
    // size is not refused here.
    if (!httpserver::BindBody(c, fields).ok() || r.url.empty() || r.version.empty()) {
        co_return httpserver::ReplyError(c, 400, "url과 version은 필수입니다");
    }
    auto saved = co_await svc_.Upsert(std::move(r));
    if (!saved.ok()) co_return httpserver::ReplyError(c, 500, "업데이트에 실패했습니다");
    // 200 even when this created the first record: the resource existed all along, only empty.
    co_return httpserver::ReplyRecord(c, 200, *saved);
}

Handler NewHandler(Service& svc) { return Handler(svc); }

}  // namespace download
