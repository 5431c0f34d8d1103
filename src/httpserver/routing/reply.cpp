/*
 * Gives guards and handlers short calls for parsing the request body and for answering with a
 * one-field JSON object or a bare 204.
 */
#include "httpserver/routing/reply.h"

#include <string>

namespace httpserver {

namespace {

common::Status replyObject(Context& c, int status, std::string_view key, std::string_view text) {
    std::string& body = c.ResponseBody();
    // Drops whatever an earlier function left in the shared buffer. The text argument must
    // therefore not be a view into that same body.
    body.clear();
    common::AppendJsonStringObject(body, {{key, text}});
    c.SetStatus(status);
    c.SetContentType(kApplicationJson);
    return common::Ok();
}

}  // namespace

common::Status BindBody(const Context& c, std::span<const BodyField> fields) {
    return ParseBody(c.Header("Content-Type"), c.Header("Content-Encoding"), c.Body(), fields);
}

common::Status ReplyError(Context& c, int status, std::string_view message) {
    return replyObject(c, status, "error", message);
}

common::Status ReplyMessage(Context& c, int status, std::string_view message) {
    return replyObject(c, status, "message", message);
}

common::Status ReplyEmpty(Context& c) {
    c.SendStatus(204);
    return common::Ok();
}

}  // namespace httpserver
