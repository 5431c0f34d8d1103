#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/result.h"
#include "httpserver/body/body_parser.h"
#include "httpserver/routing/context.h"

namespace httpserver {

// The ways a guard or handler reads its body and answers. Records render through an overload
// `void WriteJson(common::JsonWriter&, const R&)` found beside the record's own type.

inline constexpr std::string_view kApplicationJson = "application/json";

// Fills the request record's text fields from the body, by its Content-Type.
common::Status BindBody(const Context& c, std::span<const BodyField> fields);

// {"error": message} with the given status.
common::Status ReplyError(Context& c, int status, std::string_view message);

// {"message": message} with the given status.
common::Status ReplyMessage(Context& c, int status, std::string_view message);

// 204: nothing but the status reaches the wire.
common::Status ReplyEmpty(Context& c);

// The status and a JSON body rendered by `render(common::JsonWriter&)`; a value that cannot be
// rendered (a time outside the years 0 to 9999) becomes an error for the server's error reply.
template <class Render>
common::Status ReplyJson(Context& c, int status, Render&& render) {
    // Rendered in place: the context keeps its body buffer from one request to the next.
    std::string& body = c.ResponseBody();
    body.clear();
    common::JsonWriter w(body);
    render(w);
    if (!w.ok()) {
        body.clear();
        return common::MakeError("json: time outside the years 0 to 9999");
    }
    c.SetStatus(status);
    c.SetContentType(kApplicationJson);
    return common::Ok();
}

template <class R>
common::Status ReplyRecord(Context& c, int status, const R& record) {
    return ReplyJson(c, status, [&record](common::JsonWriter& w) { WriteJson(w, record); });
}

// A JSON array of records; [] when there are none.
template <class R>
common::Status ReplyRecords(Context& c, int status, const std::vector<R>& records) {
    return ReplyJson(c, status, [&records](common::JsonWriter& w) {
        w.BeginArray();
        for (const R& r : records) WriteJson(w, r);
        w.EndArray();
    });
}

}  // namespace httpserver
