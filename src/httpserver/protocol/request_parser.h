#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/protocol/request.h"

namespace httpserver {

struct ParseLimits {
    std::size_t max_head = 4096;     // request line and header block, blank line included
    std::size_t max_body = 4194304;  // decoded body

    bool operator==(const ParseLimits&) const = default;
};

// An incremental HTTP/1.1 request parser (RFC 9112) with hard bounds: it holds at most
// max_head bytes of head and max_body bytes of body, whatever it is fed, so one connection
// can never make the server buffer without limit.
class RequestParser final {
public:
    enum class Progress { kNeedMore, kDone, kFailed };

    explicit RequestParser(ParseLimits limits = {});
    RequestParser(const RequestParser&) = delete;  // the request points into this object
    RequestParser& operator=(const RequestParser&) = delete;

    // Takes bytes of the current request from the front of data and returns how many it
    // took; bytes after a complete request belong to the next one and are left alone.
    std::size_t Feed(std::string_view data);
    Progress progress() const;

    // True once, right after a head that asks for "100-continue" before a body is read.
    bool TakeContinue();

    // True once a byte of the current request has been taken; blank lines ahead of a request
    // line do not count.
    bool Started() const { return stage_ != Stage::kHead || !head_.empty(); }

    const ParseLimits& limits() const { return limits_; }
    const Request& request() const { return request_; }
    int failure_status() const { return failure_status_; }
    std::string_view failure_text() const { return failure_text_; }

    // Prepares for the next request on the same connection.
    void Reset();

    // Gives back the buffer space left from earlier requests that the head under way does not
    // need, for a parser that is kept while a slow peer sends the rest.
    void Trim();

private:
    enum class Stage {
        kHead,
        kFixedBody,
        kChunkLine,
        kChunkData,
        kChunkEnd,
        kTrailer,
        kDone,
        kFailed
    };

    std::size_t feedHead(std::string_view data);
    std::size_t feedFixedBody(std::string_view data);
    std::size_t feedChunkLine(std::string_view data);
    std::size_t feedChunkData(std::string_view data);
    std::size_t feedChunkEnd(std::string_view data);
    std::size_t feedTrailer(std::string_view data);
    std::size_t takeLine(std::string_view data, std::size_t max_line, bool& complete);

    void parseHead();
    bool parseRequestLine(std::string_view line);
    bool parseHeaderLine(std::string_view line);
    bool checkHost();
    bool applyFraming();
    bool parseChunkSize(std::string_view line);
    void finish();
    void fail(int status, std::string_view text);

    ParseLimits limits_;
    Stage stage_ = Stage::kHead;
    std::string head_;
    std::size_t line_start_ = 0;  // where the head line being read begins in head_
    std::string line_;            // a chunk-size or trailer line being read
    std::string body_;
    std::uint64_t remaining_ = 0;  // bytes left of a fixed body or of the current chunk
    std::size_t trailer_bytes_ = 0;
    bool continue_pending_ = false;
    bool expect_continue_ = false;
    Request request_;
    int failure_status_ = 0;
    std::string_view failure_text_;
};

}  // namespace httpserver
