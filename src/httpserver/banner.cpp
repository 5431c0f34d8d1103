#include "httpserver/banner.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace httpserver {

namespace {

constexpr std::size_t kInner = 52;  // columns between the frame's sides
constexpr std::size_t kHalf = 24;   // one "label .... value" column
constexpr std::string_view kTint = "\x1b[96m";
constexpr std::string_view kReset = "\x1b[0m";

std::string tint(std::string_view text, bool colour) {
    std::string out;
    if (colour) out.append(kTint);
    out.append(text);
    if (colour) out.append(kReset);
    return out;
}

// "Label ....... value", kHalf columns wide; only the value is tinted.
std::string pair(std::string_view label, std::string_view value, bool colour) {
    std::size_t used = label.size() + value.size() + 2;
    std::size_t dots = kHalf > used ? kHalf - used : 1;
    std::string out(label);
    out.append(" ").append(dots, '.').append(" ").append(tint(value, colour));
    return out;
}

// Columns a text takes on a terminal: escape sequences take none, nor do UTF-8 continuation
// bytes.
std::size_t visibleWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            i = text.find('m', i);
            if (i == std::string_view::npos) break;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

std::string line(const std::string& text, bool centred) {
    std::size_t width = visibleWidth(text);
    std::size_t room = kInner > width ? kInner - width : 0;
    std::size_t left = centred ? room / 2 : 1;
    std::size_t right = room > left ? room - left : 0;
    std::string out = " \u2502";
    out.append(left, ' ').append(text).append(right, ' ').append("\u2502\n");
    return out;
}

std::string rule(std::string_view left, std::string_view right) {
    std::string line = " ";
    line.append(left);
    for (std::size_t i = 0; i < kInner; ++i) line.append("\u2500");
    line.append(right).append("\n");
    return line;
}

}  // namespace

std::string RenderBanner(const BannerInfo& info, bool colour) {
    std::string port = std::to_string(info.port);
    std::string title(info.name);
    title.append(" v").append(info.version);
    std::string url = "http://";
    url.append(info.host == "0.0.0.0" ? std::string_view("127.0.0.1") : info.host)
        .append(":")
        .append(port);
    std::string bound = "(bound on host ";
    bound.append(info.host).append(" and port ").append(port).append(")");
    std::string handlers = std::to_string(info.handlers);
    std::string pid = std::to_string(info.pid);
    std::string row1 = pair("Handlers", handlers, colour);
    row1.append("  ").append(pair("Processes", "1", colour));
    std::string row2 = pair("Prefork", "Disabled", colour);
    row2.append("  ").append(pair("PID", pid, colour));
    std::string out = rule("\u250c", "\u2510");
    out += line(tint(title, colour), true);
    out += line(tint(url, colour), true);
    out += line(bound, true);
    out += line("", true);
    out += line(row1, false);
    out += line(row2, false);
    out += rule("\u2514", "\u2518");
    return out;
}

}  // namespace httpserver
