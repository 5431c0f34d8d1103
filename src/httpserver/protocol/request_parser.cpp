/*
 * Turns the bytes of one HTTP request, arriving in pieces of any size, into a Request whose views
 * point into buffers held by the parser. Feed dispatches on a stage: the head first, then either a
 * body of declared length or a cycle of chunk line, chunk data and chunk end that closes with a
 * trailer. Each stage function takes bytes from the front of its input and returns how many it
 * took, while the parse functions choose the next stage or record a failure through fail. Once a
 * request is done or has failed, Feed takes nothing more until Reset.
 */
#include "httpserver/protocol/request_parser.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace httpserver {

namespace {

constexpr std::string_view kHeadTooLarge = "Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge = "Request Entity Too Large";
constexpr std::string_view kBadRequestLine =
    "error when reading request headers: malformed request line";
constexpr std::string_view kBadVersion =
    "error when reading request headers: unsupported HTTP version";
constexpr std::string_view kBadHeaderLine =
    "error when reading request headers: malformed header line";
constexpr std::string_view kFoldedHeader =
    "error when reading request headers: obsolete line folding is not accepted";
constexpr std::string_view kBadHeaderValue =
    "error when reading request headers: invalid character in header value";
constexpr std::string_view kMissingHost = "error when reading request headers: missing Host header";
constexpr std::string_view kRepeatedHost =
    "error when reading request headers: more than one Host header";
constexpr std::string_view kBadContentLength =
    "error when reading request headers: invalid Content-Length";
constexpr std::string_view kLengthAndChunked =
    "error when reading request headers: both Content-Length and Transfer-Encoding";
constexpr std::string_view kBadTransferEncoding =
    "error when reading request headers: unsupported Transfer-Encoding";
constexpr std::string_view kBadChunkSize = "error when reading request body: malformed chunk size";
constexpr std::string_view kLongChunkLine =
    "error when reading request body: chunk size line too long";
constexpr std::string_view kBadChunk = "error when reading request body: malformed chunk";

// Chunk extensions are legal but useless to us; this only bounds what a peer may send.
constexpr std::size_t kMaxChunkLine = 4096;
// A body that grew large for one request is not kept around for the next one.
constexpr std::size_t kKeptBodyCapacity = std::size_t{64} * 1024;

// Removes at most one CR, so head lines may end in a bare LF as well as in CRLF. Chunk framing is
// stricter and goes through isCrlfLine instead.
std::string_view stripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view withoutNewline(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return stripCr(line);
}

// Inside a chunked body every line ends in CRLF and nothing else (RFC 9112 7.1): a front proxy
// that reads framing by that rule and a parser that also took a bare LF would disagree on where
// the body ends, and the rest would be taken for another request. Nor may a bare CR stand in a
// line, since some peers end lines there. The view is of a whole line, LF included.
bool isCrlfLine(std::string_view line) {
    return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" &&
           line.substr(0, line.size() - 2).find('\r') == std::string_view::npos;
}

// A blank, a control character or DEL fails; bytes from 0x80 up pass, so raw UTF-8 in a target is
// accepted and left as it came.
bool isTargetChar(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

// Tab is the one control character allowed. Chunk extensions are held to the same set.
bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Digits only; saturates instead of overflowing, since any huge value is refused by size.
bool parseLength(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = std::min(kCap, value * 10 + static_cast<std::uint64_t>(c - '0'));
    }
    return true;
}

}  // namespace

RequestParser::RequestParser(ParseLimits limits) : limits_(limits) {}

// Each pass takes at least one byte or ends in kFailed, which is what makes the loop finish. That
// relies on the body and chunk data stages being entered only with remaining_ above zero.
std::size_t RequestParser::Feed(std::string_view data) {
    std::size_t used = 0;
    while (used < data.size() && stage_ != Stage::kDone && stage_ != Stage::kFailed) {
        std::string_view rest = data.substr(used);
        switch (stage_) {
            case Stage::kHead:
                used += feedHead(rest);
                // The peer may be waiting for the interim reply before it sends the body.
                if (continue_pending_) return used;
                break;
            case Stage::kFixedBody:
                used += feedFixedBody(rest);
                break;
            case Stage::kChunkLine:
                used += feedChunkLine(rest);
                break;
            case Stage::kChunkData:
                used += feedChunkData(rest);
                break;
            case Stage::kChunkEnd:
                used += feedChunkEnd(rest);
                break;
            case Stage::kTrailer:
                used += feedTrailer(rest);
                break;
            case Stage::kDone:
            case Stage::kFailed:
                break;
        }
    }
    return used;
}

RequestParser::Progress RequestParser::progress() const {
    if (stage_ == Stage::kDone) return Progress::kDone;
    if (stage_ == Stage::kFailed) return Progress::kFailed;
    return Progress::kNeedMore;
}

// Clears the flag as it reads it, so one head yields one interim reply at most. Feed returns right
// after such a head even when body bytes follow in its input, so the caller has to feed the rest
// again. That second call goes on whether or not the flag was taken, since only the head stage
// looks at it.
bool RequestParser::TakeContinue() { return std::exchange(continue_pending_, false); }

void RequestParser::Reset() {
    stage_ = Stage::kHead;
    head_.clear();
    line_start_ = 0;
    line_.clear();
    // clear() keeps the capacity, so a buffer beyond the limit has to be swapped away to free its
    // memory.
    if (body_.capacity() > kKeptBodyCapacity) {
        std::string().swap(body_);
    } else {
        body_.clear();
    }
    remaining_ = 0;
    trailer_bytes_ = 0;
    continue_pending_ = false;
    expect_continue_ = false;
    // These views point into head_ and body_, whose contents have just been dropped.
    request_.method = request_.target = request_.body = {};
    request_.minor_version = 1;
    request_.headers.clear();
    request_.keep_alive = true;
    request_.content_length_declared = false;
    request_.chunked = false;
    failure_status_ = 0;
    failure_text_ = {};
}

void RequestParser::Trim() {
    // Once the head is parsed the request's views point into head_, so it may not move.
    if (stage_ != Stage::kHead) return;
    // Swapping with an empty temporary frees the memory at once, which clear() would not do.
    std::string().swap(body_);
    std::string().swap(line_);
    std::vector<Header>().swap(request_.headers);
    // head_ keeps its text and some slack for growth: with 100 bytes held, it is shrunk only when
    // its capacity is above 264. line_start_ is an index, so it survives the move to another
    // buffer.
    if (head_.capacity() > 2 * head_.size() + 64) head_.shrink_to_fit();
}

// Gathers the head line by line and leaves all parsing until the blank line. Views taken any
// earlier would dangle as soon as an append made head_ reallocate.
std::size_t RequestParser::feedHead(std::string_view data) {
    std::size_t used = 0;
    while (used < data.size()) {
        std::string_view rest = data.substr(used);
        std::size_t nl = rest.find('\n');
        std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        // Tested before the append, so head_ never grows past the limit, and a piece without a
        // newline counts in full. With a limit of 4096 and 4000 bytes held, a piece of 96 bytes
        // fits and one of 97 fails.
        if (head_.size() + take > limits_.max_head) {
            fail(431, kHeadTooLarge);
            return used;
        }
        head_.append(rest.substr(0, take));
        used += take;
        if (nl == std::string_view::npos) break;
        // The line is read back from head_ rather than from rest, because its beginning may have
        // come in an earlier call.
        std::string_view line = withoutNewline(std::string_view(head_).substr(line_start_));
        // line_start_ stays 0 until the request line is complete, which tells a leading blank line
        // from the one that ends the head.
        if (!line.empty()) {
            line_start_ = head_.size();
        } else if (line_start_ == 0) {
            head_.clear();  // blank lines ahead of a request line are ignored (RFC 9112 2.2)
        } else {
            parseHead();
            return used;
        }
    }
    return used;
}

// Needs head_ to hold a non-blank first line and the closing blank line, as feedHead ensures. Each
// search for a newline therefore succeeds, and the loop stops at the blank line without checking
// for the end.
void RequestParser::parseHead() {
    std::string_view head(head_);
    std::size_t nl = head.find('\n');
    if (!parseRequestLine(stripCr(head.substr(0, nl)))) return;
    std::size_t pos = nl + 1;
    for (;;) {
        nl = head.find('\n', pos);
        std::string_view line = stripCr(head.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) break;
        if (!parseHeaderLine(line)) return;
    }
    if (checkHost()) applyFraming();
}

// Splits at the first two spaces and lets the checks below catch the rest. "GET  / HTTP/1.1" with
// a doubled space has an empty target, and "GET /a b HTTP/1.1" has the version "b HTTP/1.1"; both
// are refused as malformed.
bool RequestParser::parseRequestLine(std::string_view line) {
    std::size_t sp1 = line.find(' ');
    // Without a first space sp2 becomes npos as well, so one test covers both cases.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        fail(400, kBadRequestLine);
        return false;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return isTargetChar(static_cast<unsigned char>(c));
    });
    // Any token passes as a method here; whether the server knows it is settled later, by
    // ParseMethod.
    if (!common::IsToken(method) || !target_ok) {
        fail(400, kBadRequestLine);
        return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        fail(400, version.starts_with("HTTP/") ? kBadVersion : kBadRequestLine);
        return false;
    }
    request_.method = method;
    request_.target = target;
    // Only "HTTP/1.1" and "HTTP/1.0" get this far, so the last character gives 1 or 0.
    request_.minor_version = version.back() - '0';
    return true;
}

bool RequestParser::parseHeaderLine(std::string_view line) {
    // front() needs a non-empty line; parseHead stops at the empty one before calling this.
    if (line.front() == ' ' || line.front() == '\t') {
        fail(400, kFoldedHeader);
        return false;
    }
    // The first colon ends the name, so later ones belong to the value: "Host: a:80" gives "a:80".
    std::size_t colon = line.find(':');
    // A blank before the colon is refused as well (RFC 9112 5.1): it is not a token char.
    if (colon == std::string_view::npos || !common::IsToken(line.substr(0, colon))) {
        fail(400, kBadHeaderLine);
        return false;
    }
    std::string_view value = common::TrimOws(line.substr(colon + 1));
    for (char c : value) {
        if (!isFieldValueChar(static_cast<unsigned char>(c))) {
            fail(400, kBadHeaderValue);
            return false;
        }
    }
    request_.headers.push_back(Header{line.substr(0, colon), value});
    return true;
}

// RFC 9112 3.2: HTTP/1.1 requires one Host, and no request may carry two, since a proxy and this
// server could each act on a different one.
bool RequestParser::checkHost() {
    auto hosts =
        std::count_if(request_.headers.begin(), request_.headers.end(),
                      [](const Header& h) { return common::EqualsIgnoreCase(h.name, "Host"); });
    if (hosts > 1) {
        fail(400, kRepeatedHost);
        return false;
    }
    // HTTP/1.0 may leave Host out. A Host header with an empty value still counts as present.
    if (hosts == 0 && request_.minor_version >= 1) {
        fail(400, kMissingHost);
        return false;
    }
    return true;
}

// Chooses how the body is delimited. The headers may come in any order, so the loop only collects
// facts and conflicts are judged after it. The outcome that matters to parseHead's caller is the
// stage left behind, not the return value.
bool RequestParser::applyFraming() {
    bool has_length = false, has_te = false, te_is_chunked = true, close = false, keep = false;
    std::uint64_t length = 0;
    int te_codings = 0;
    for (const Header& h : request_.headers) {
        if (common::EqualsIgnoreCase(h.name, "Content-Length")) {
            std::uint64_t v = 0;
            // Repeated lengths are tolerated only when they agree (RFC 9110 8.6).
            if (!parseLength(h.value, v) || (has_length && v != length)) {
                fail(400, kBadContentLength);
                return false;
            }
            has_length = true;
            length = v;
        } else if (common::EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
            has_te = true;
            common::ForEachListElement(h.value, [&](std::string_view coding) {
                ++te_codings;
                te_is_chunked = te_is_chunked && common::EqualsIgnoreCase(coding, "chunked");
            });
        } else if (common::EqualsIgnoreCase(h.name, "Connection")) {
            common::ForEachListElement(h.value, [&](std::string_view option) {
                close = close || common::EqualsIgnoreCase(option, "close");
                keep = keep || common::EqualsIgnoreCase(option, "keep-alive");
            });
        } else if (common::EqualsIgnoreCase(h.name, "Expect")) {
            expect_continue_ =
                expect_continue_ || common::EqualsIgnoreCase(h.value, "100-continue");
        }
    }
    bool http11 = request_.minor_version >= 1;
    // HTTP/1.1 connections persist unless "close" is given, HTTP/1.0 ones only when "keep-alive"
    // is. With both options present, close wins.
    request_.keep_alive = http11 ? !close : keep && !close;
    expect_continue_ = expect_continue_ && http11;  // HTTP/1.0 peers never wait for it
    if (has_te) {
        // Both framings at once is how requests are smuggled past proxies: refuse it.
        if (has_length) {
            fail(400, kLengthAndChunked);
            return false;
        }
        // A single "chunked" is the one accepted form: "gzip, chunked" counts two codings, and so
        // does "chunked" sent on two header lines. te_is_chunked starts out true, so it means
        // nothing until at least one coding has been counted.
        if (!http11 || te_codings != 1 || !te_is_chunked) {
            fail(400, kBadTransferEncoding);
            return false;
        }
        request_.chunked = true;
        stage_ = Stage::kChunkLine;
    } else if (has_length) {
        if (length > limits_.max_body) {
            fail(413, kBodyTooLarge);
            return false;
        }
        request_.content_length_declared = true;
        remaining_ = length;
        stage_ = Stage::kFixedBody;
        // The declared length is only the peer's word, so no more than 64 KiB is set aside for it;
        // a longer body grows as its bytes arrive.
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kKeptBodyCapacity)));
    }
    // A stage still at kHead means neither framing header was present, hence no body. A declared
    // length of 0 must finish here too, because no body byte will come to make feedFixedBody do
    // it.
    if (stage_ == Stage::kHead || (stage_ == Stage::kFixedBody && remaining_ == 0)) {
        finish();
        return true;
    }
    // Reached only when a body is expected, so a request without one never asks for the interim
    // reply.
    continue_pending_ = expect_continue_;
    return true;
}

std::size_t RequestParser::feedFixedBody(std::string_view data) {
    // The minimum is taken in 64 bits before the cast. Bytes beyond remaining_ belong to the next
    // request and are not taken.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
    body_.append(data.substr(0, take));
    remaining_ -= take;
    if (remaining_ == 0) finish();
    return take;
}

// Appends to line_ up to and including the next LF, and sets complete when that LF was found. It
// returns 0, taking nothing, when the line would exceed max_line. Feed never passes empty data on,
// so callers may read 0 as "too long".
std::size_t RequestParser::takeLine(std::string_view data, std::size_t max_line, bool& complete) {
    std::size_t nl = data.find('\n');
    std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
    complete = false;
    if (line_.size() + take > max_line) return 0;
    line_.append(data.substr(0, take));
    complete = nl != std::string_view::npos;
    return take;
}

std::size_t RequestParser::feedChunkLine(std::string_view data) {
    bool complete = false;
    std::size_t used = takeLine(data, kMaxChunkLine, complete);
    if (used == 0) {
        fail(400, kLongChunkLine);
        return 0;
    }
    if (!complete) return used;
    if (!isCrlfLine(line_)) {
        fail(400, kBadChunkSize);
        return 0;
    }
    bool ok = parseChunkSize(std::string_view(line_).substr(0, line_.size() - 2));
    // Cleared only after the size has been parsed from a view of it. It must also be empty by the
    // time feedChunkEnd runs, where a non-empty line_ means that a CR was seen.
    line_.clear();
    return ok ? used : 0;
}

bool RequestParser::parseChunkSize(std::string_view line) {
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (; i < line.size() && common::HexDigitValue(line[i]) >= 0; ++i) {
        size = size * 16 + static_cast<std::uint64_t>(common::HexDigitValue(line[i]));
        // Tested after each digit, so with the default limit the multiplication never overflows,
        // however many digits follow. The default of 4194304 is hex 400000: as a first chunk that
        // size passes, while 400001 gets a 413. Earlier chunks have already passed this test, so
        // the subtraction cannot go below zero.
        if (size > limits_.max_body - body_.size()) {
            fail(413, kBodyTooLarge);
            return false;
        }
    }
    std::string_view rest = common::TrimOws(line.substr(i));
    bool ext_ok =
        rest.empty() || (rest.front() == ';' && std::all_of(rest.begin(), rest.end(), [](char c) {
                             return isFieldValueChar(static_cast<unsigned char>(c));
                         }));
    // Refuses a line without a digit, such as ";x", and one with stray text, such as "5 6". "5 ;x"
    // passes, since blanks before the semicolon are trimmed.
    if (i == 0 || !ext_ok) {
        fail(400, kBadChunkSize);
        return false;
    }
    remaining_ = size;
    // Any spelling of zero, "000" included, is the last chunk and leads to the trailer.
    stage_ = size == 0 ? Stage::kTrailer : Stage::kChunkData;
    return true;
}

// No size check is needed here: parseChunkSize let the chunk through only if all of it fits within
// max_body.
std::size_t RequestParser::feedChunkData(std::string_view data) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
    body_.append(data.substr(0, take));
    remaining_ -= take;
    if (remaining_ == 0) stage_ = Stage::kChunkEnd;
    return take;
}

std::size_t RequestParser::feedChunkEnd(std::string_view data) {
    // Chunk data is followed by exactly one CRLF; line_ remembers a CR split from its LF.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' && line_.empty()) {
            line_.push_back('\r');
        } else if (data[i] == '\n' && !line_.empty()) {
            line_.clear();
            stage_ = Stage::kChunkLine;
            return i + 1;
        } else {
            fail(400, kBadChunk);
            return i;
        }
    }
    return data.size();
}

std::size_t RequestParser::feedTrailer(std::string_view data) {
    bool complete = false;
    // The budget covers the whole trailer, not each line: after lines totalling 4000 bytes under a
    // limit of 4096, the next may have 96. Accepted lines never exceed what is left, so the
    // subtraction cannot wrap.
    std::size_t used = takeLine(data, limits_.max_head - trailer_bytes_, complete);
    if (used == 0) {
        fail(431, kHeadTooLarge);
        return 0;
    }
    if (!complete) return used;
    if (!isCrlfLine(line_)) {
        fail(400, kBadChunk);
        return 0;
    }
    trailer_bytes_ += line_.size();
    // Trailer fields are read past and dropped: nothing here acts on them.
    bool last = line_.size() == 2;
    line_.clear();
    if (last) finish();
    return used;
}

// The body view is set only now, because each append before this could have moved body_. Nothing
// changes body_ again until Reset.
void RequestParser::finish() {
    request_.body = body_;
    stage_ = Stage::kDone;
}

// Only a view of the text is kept, so it must outlive the failure; callers pass constants.
// Dropping continue_pending_ keeps an interim reply from following a refusal.
void RequestParser::fail(int status, std::string_view text) {
    failure_status_ = status;
    failure_text_ = text;
    stage_ = Stage::kFailed;
    continue_pending_ = false;
}

}  // namespace httpserver
