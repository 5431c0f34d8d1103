#include "httpserver/body/multipart.h"

#include "common/ascii.h"

namespace httpserver {
namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046, 5.1.1
constexpr std::string_view kCrlf = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads a quoted-string (RFC 9110, 5.6.4) at the start of `s` into `out`, consuming it.
bool readQuoted(std::string_view& s, std::string& out) {
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (s[i] == '\\' && ++i == s.size()) break;
        out.push_back(s[i]);
    }
    return false;
}

// The parameters after a media or disposition type: `; name=value` (RFC 9110, 5.6.6), values
// as tokens or quoted strings. Calls on(lowered name, value) for each one; false on bad syntax.
template <class On>
bool forEachParameter(std::string_view header, On on) {
    std::size_t semi = header.find(';');
    if (semi == std::string_view::npos) return true;
    std::string_view rest = header.substr(semi);
    std::string name;
    std::string value;
    while (!rest.empty()) {
        rest = common::TrimOws(rest.substr(1));  // past the ';'
        if (rest.empty()) break;                 // a trailing ';' adds nothing
        const std::size_t eq = rest.find('=');
        if (eq == 0 || eq == std::string_view::npos) return false;
        name.clear();
        for (char c : common::TrimOws(rest.substr(0, eq))) name.push_back(common::LowerAscii(c));
        rest = common::TrimOws(rest.substr(eq + 1));
        value.clear();
        if (!rest.empty() && rest.front() == '"') {
            if (!readQuoted(rest, value)) return false;
            rest = common::TrimOws(rest);
        } else {
            const std::size_t end = rest.find(';');
            value = common::TrimOws(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (!rest.empty() && rest.front() != ';') return false;
        on(std::string_view(name), std::string_view(value));
    }
    return true;
}

// What a part's headers say about it.
struct PartInfo {
    bool is_field = false;  // form-data with a name and no filename
    std::string name;
};

bool readDisposition(std::string_view value, PartInfo& info) {
    const std::string_view type = common::TrimOws(value.substr(0, value.find(';')));
    bool has_name = false;
    bool has_filename = false;
    const bool ok = forEachParameter(value, [&](std::string_view name, std::string_view v) {
        if (name == "name") {
            info.name = v;
            has_name = true;
        } else if (name == "filename" || name == "filename*") {
            has_filename = true;
        }
    });
    info.is_field = ok && common::EqualsIgnoreCase(type, "form-data") && has_name && !has_filename;
    return ok;
}

// Header lines "Name: value", each ending in CRLF (the block's own end is already cut off).
bool readPartHeaders(std::string_view block, PartInfo& info) {
    bool seen_disposition = false;
    while (!block.empty()) {
        const std::size_t eol = block.find(kCrlf);
        const std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        const std::size_t colon = line.find(':');
        // No name, or a folded continuation line (obs-fold, RFC 9112 5.2): not a header.
        if (colon == 0 || colon == std::string_view::npos || isBlank(line.front())) return false;
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        if (common::EqualsIgnoreCase(name, "content-disposition") && !seen_disposition) {
            seen_disposition = true;
            if (!readDisposition(line.substr(colon + 1), info)) return false;
        }
    }
    return true;
}

// Whether body[at..] holds the rest of a delimiter line after "--boundary": either "--" (the
// close delimiter) or optional blanks and CRLF. Sets `close` and `next`, the offset after it.
bool delimiterEnd(std::string_view body, std::size_t at, bool& close, std::size_t& next) {
    if (body.substr(at, 2) == "--") {
        close = true;
        next = at + 2;
        return true;
    }
    while (at < body.size() && isBlank(body[at])) ++at;
    if (body.substr(at, 2) != kCrlf) return false;
    close = false;
    next = at + 2;
    return true;
}

// Finds the next delimiter "CRLF--boundary" at or after `from`; a line that merely begins with
// the boundary text is content. Returns the offset of its CRLF, or npos.
std::size_t findDelimiter(std::string_view body,
                          std::string_view dash_boundary,
                          std::size_t from,
                          bool& close,
                          std::size_t& next) {
    for (;;) {
        const std::size_t at = body.find(dash_boundary, from);
        if (at == std::string_view::npos) return at;
        if (at >= 2 && body.substr(at - 2, 2) == kCrlf &&
            delimiterEnd(body, at + dash_boundary.size(), close, next)) {
            return at - 2;
        }
        from = at + 1;
    }
}

// The first delimiter may open the body or follow a preamble that ends in CRLF.
bool findFirstDelimiter(std::string_view body,
                        std::string_view dash_boundary,
                        bool& close,
                        std::size_t& next) {
    if (body.substr(0, dash_boundary.size()) == dash_boundary &&
        delimiterEnd(body, dash_boundary.size(), close, next)) {
        return true;
    }
    return findDelimiter(body, dash_boundary, 0, close, next) != std::string_view::npos;
}

}  // namespace

bool MultipartBoundary(std::string_view content_type, std::string& boundary) {
    bool found = false;
    const bool ok = forEachParameter(content_type, [&](std::string_view name, std::string_view v) {
        if (name == "boundary") {
            boundary = v;
            found = true;
        }
    });
    return ok && found && !boundary.empty() && boundary.size() <= kMaxBoundary &&
           boundary.find_first_of("\r\n") == std::string::npos;
}

bool ForEachMultipartField(std::string_view boundary,
                           std::string_view body,
                           const FormFieldVisitor& visit) {
    const std::string dash_boundary = "--" + std::string(boundary);
    bool close = false;
    std::size_t pos = 0;
    if (!findFirstDelimiter(body, dash_boundary, close, pos)) return false;
    while (!close) {
        // An empty header block leaves the blank line at once; otherwise it ends in CRLF CRLF.
        std::size_t content = pos + 2;
        std::string_view headers;
        if (body.substr(pos, 2) != kCrlf) {
            const std::size_t end = body.find("\r\n\r\n", pos);
            if (end == std::string_view::npos) return false;
            headers = body.substr(pos, end + 2 - pos);
            content = end + 4;
        }
        if (content > body.size()) return false;
        PartInfo info;
        if (!readPartHeaders(headers, info)) return false;
        std::size_t end = content;
        // Some senders leave out the CRLF before the delimiter when a part is empty.
        const bool bare = body.substr(content, dash_boundary.size()) == dash_boundary &&
                          delimiterEnd(body, content + dash_boundary.size(), close, pos);
        if (!bare) end = findDelimiter(body, dash_boundary, content, close, pos);
        if (end == std::string_view::npos || end < content) return false;
        if (info.is_field) visit(info.name, body.substr(content, end - content));
    }
    return true;  // whatever follows the close delimiter is an epilogue, which carries nothing
}

bool MultipartBodyParses(std::string_view content_type_header, std::string_view body) {
    std::string boundary;
    if (!MultipartBoundary(content_type_header, boundary)) return false;
    return ForEachMultipartField(boundary, body, [](std::string_view, std::string_view) {});
}

}  // namespace httpserver
