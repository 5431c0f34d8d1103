/*
 * Turns a reply into HTTP/1.1 bytes at the end of the caller's string, leaving what is already
 * there. Whether the status allows a body is settled once, and the default type, the length and
 * the body all follow from it.
 */
#include "httpserver/net/reply_writer.h"

#include <charconv>

#include "httpserver/protocol/status_text.h"

namespace httpserver {

namespace {

void appendNumber(std::string& out, std::size_t v) {
    // A 64-bit value has at most 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void AppendReply(
    std::string& out, const Reply& reply, std::string_view date, bool head, bool close) {
    // 1xx, 204 and 304 never carry a body, so they announce no length either (RFC 9112 6.3).
    bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    out.append("HTTP/1.1 ");
    // Cast to unsigned, -1 would become a huge number, so a negative status goes out as 0.
    appendNumber(out, static_cast<std::size_t>(reply.status < 0 ? 0 : reply.status));
    out.push_back(' ');
    out.append(StatusText(reply.status)).append("\r\n");
    appendHeader(out, "Date", date);
    if (!reply.content_type.empty()) {
        appendHeader(out, "Content-Type", reply.content_type);
    } else if (!bodyless && !reply.body.empty()) {
        appendHeader(out, "Content-Type", kTextPlainUtf8);
    }
    if (!bodyless) {
        out.append("Content-Length: ");
        // An empty body still announces 0, which tells the client not to wait for more.
        appendNumber(out, reply.body.size());
        out.append("\r\n");
    }
    for (const auto& [name, value] : reply.headers) appendHeader(out, name, value);
    if (close) out.append("Connection: close\r\n");
    out.append("\r\n");
    if (!bodyless && !head) out.append(reply.body);
}

}  // namespace httpserver
