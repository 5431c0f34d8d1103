/*
 * Feeds literal HTTP/1.x bytes to RequestParser and checks what it accepts, what it refuses and
 * with which status, and how many bytes it takes. The table tests mostly go through parseInPieces,
 * which runs a fresh parser and has record flatten its state into an Outcome, so the same input
 * read whole and read in splinters can be compared with ==. Tests of Reset, Started, Trim and
 * TakeContinue drive a parser directly, in the order a connection would: Feed until progress
 * leaves kNeedMore, use the request, then Reset before the next one.
 */
#include "httpserver/protocol/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

// What a parser made of one input; compared whole, so a split read must give the same thing.
struct Outcome {
    RequestParser::Progress progress = RequestParser::Progress::kNeedMore;
    int status = 0;
    std::string text;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_alive = false;
    bool continued = false;  // the parser asked for an interim 100 reply
    // Sum of what Feed returned. It is smaller than the input when the parser stops early, at a
    // refusal or at the end of a request with more bytes behind it.
    std::size_t consumed = 0;

    // Defaulted, so a field added above joins the split-read comparisons by itself.
    bool operator==(const Outcome&) const = default;
};

// Copies the parser's state into strings that outlive it, since the parser in parseInPieces dies
// on return.
Outcome record(const RequestParser& p, bool continued, std::size_t consumed) {
    Outcome o;
    o.progress = p.progress();
    o.status = p.failure_status();
    o.text = p.failure_text();
    const Request& r = p.request();
    // Request fields are taken only from a finished request. For refused or unfinished input they
    // stay empty, and two such outcomes are told apart by progress, status, text, continued and
    // consumed alone.
    if (o.progress == RequestParser::Progress::kDone) {
        o.method = r.method;
        o.target = r.target;
        o.body = r.body;
        o.keep_alive = r.keep_alive;
        // A vector of pairs keeps order and repeats, so a split read that swapped or merged two
        // headers would compare unequal.
        for (const Header& h : r.headers) o.headers.emplace_back(h.name, h.value);
    }
    o.continued = continued;
    o.consumed = consumed;
    return o;
}

// Feeds input in pieces that end at the given offsets, as a socket might deliver it.
Outcome parseInPieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    RequestParser p;
    bool continued = false;
    std::size_t consumed = 0, from = 0;
    std::vector<std::size_t> ends = cuts;
    // The input's end acts as the last cut, so an empty list of cuts yields one piece holding
    // everything.
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        std::string_view piece = input.substr(from, end - from);
        from = end;
        // Feed may take less than it is offered, as it does after a head that asks for an interim
        // reply, so the rest of the piece is offered again. This relies on Feed taking at least
        // one byte while it needs more; a return of 0 would loop forever. Once the request is done
        // or refused, later pieces are skipped and not counted.
        while (!piece.empty() && p.progress() == RequestParser::Progress::kNeedMore) {
            std::size_t n = p.Feed(piece);
            // TakeContinue clears the flag it returns, so it stands on the left of || to be called
            // after each Feed. On the right it would be skipped once continued is true.
            continued = p.TakeContinue() || continued;
            consumed += n;
            piece.remove_prefix(n);
        }
    }
    return record(p, continued, consumed);
}

Outcome parseWhole(std::string_view input) { return parseInPieces(input, {}); }

using P = RequestParser::Progress;
using namespace std::literals;

// Each input must be accepted and used up to its last byte, which includes leading blank lines,
// chunk framing and trailers.
TEST(RequestParser, GoodRequests) {
    struct Case {
        std::string name, input, method, target, body;
        bool keep_alive;
    };
    // Chunk sizes are hexadecimal and count data only: "5;name=val" announces "hello", "6"
    // announces " world", and neither the extension nor the trailer shows up in the body. Method
    // and target come out as sent, so "propfind" stays in lower case and the UTF-8 bytes stay raw.
    const std::vector<Case> cases = {
        {"plain get", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b=1", "", true},
        {"fixed body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST",
         "/p", "hello", true},
        {"chunked with extension and trailer",
         "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5;name=val\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
         "PUT", "/c", "hello world", true},
        {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "/", "", true},
        {"bare line feeds", "GET /lf HTTP/1.1\nHost: h\nA: b\n\n", "GET", "/lf", "", true},
        {"http/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false},
        {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "",
         true},
        {"http/1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, close\r\n\r\n", "GET",
         "/", "", false},
        {"unknown method still parses", "propfind /x HTTP/1.1\r\nHost: h\r\n\r\n", "propfind", "/x",
         "", true},
        {"repeated equal lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "POST",
         "/", "ok", true},
        {"absolute form target", "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://h/x",
         "", true},
        {"non-ascii in target and value",
         "GET /\xed\x95\x9c HTTP/1.1\r\nHost: h\r\nX: \xea\xb0\x80\r\n\r\n", "GET", "/\xed\x95\x9c",
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = parseWhole(c.input);
        // Stops at the first input that is not accepted and prints the parser's own reason, as the
        // fields compared below would be empty anyway.
        ASSERT_EQ(o.progress, P::kDone) << o.text;
        EXPECT_EQ(o.method, c.method);
        EXPECT_EQ(o.target, c.target);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.keep_alive, c.keep_alive);
        EXPECT_EQ(o.consumed, c.input.size());
    }
}

TEST(RequestParser, HeaderValuesAreTrimmedAndFoundInAnyCase) {
    RequestParser p;
    std::string input =
        "GET / HTTP/1.1\r\nHost: h\r\nX-One:  a b \t\r\nx-one: second\r\nEmpty:\r\n\r\n";
    ASSERT_EQ(p.Feed(input), input.size());
    ASSERT_EQ(p.progress(), P::kDone);
    // Of two fields with the same name Find gives the first. Blanks and tabs go from both ends of
    // the value, while the one between a and b stays.
    EXPECT_EQ(p.request().Find("X-ONE"), "a b");
    EXPECT_EQ(p.request().Find("empty"), "");
    // Find answers "" for a missing header as well as for an empty one, so the two can be told
    // apart only by looking through headers.
    EXPECT_EQ(p.request().Find("missing"), "");
    // Host, both X-One lines and Empty: repeats are kept as separate entries, not merged.
    EXPECT_EQ(p.request().headers.size(), 4u);
}

TEST(RequestParser, BadRequests) {
    // As long as the entire head limit by itself, so the request line around it is bound to go
    // over.
    const std::string big(4096, 'a');
    struct Case {
        std::string name, input;
        int status;
        // Only the beginning of the failure text is compared, which leaves the detail after the
        // prefix free to be reworded where a case gives just head or body.
        std::string text_start;
    };
    const std::string head = "error when reading request headers: ";
    const std::string body = "error when reading request body: ";
    // Limits are probed one past the edge: 4194305 is 4194304 + 1, and the chunk size 400001 is
    // the same number in hexadecimal. The 24-digit length does not fit in 64 bits, yet it must be
    // reported as too large (413) and not as malformed (400). Both flood cases never end their
    // line, so the parser has to refuse while still waiting for the line end. The NUL case is
    // built from an sv literal, as a plain C string would end at the NUL.
    const std::vector<Case> cases = {
        {"no version", "GET /\r\n\r\n", 400, head},
        {"double blank", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, head},
        {"version 2", "GET / HTTP/2.0\r\n\r\n", 400, head + "unsupported HTTP version"},
        {"control char in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400, head},
        {"method with slash", "GE/T / HTTP/1.1\r\nHost: h\r\n\r\n", 400, head},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, head},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, head},
        {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nA: b\r\n c\r\n\r\n", 400, head},
        {"nul in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nA: b\0c\r\n\r\n"sv), 400, head},
        {"bare cr in value", "GET / HTTP/1.1\r\nHost: h\r\nA: b\rc\r\n\r\n", 400, head},
        {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1a\r\n\r\n", 400,
         head},
        {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400, head},
        {"lengths disagree",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, head},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, head},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         400, head},
        {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, head},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400, body},
        {"chunk without line end",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400, body},
        {"head over the limit", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", 431,
         "Request Header Fields Too Large"},
        {"length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4194305\r\n\r\n",
         413, "Request Entity Too Large"},
        {"huge length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999999999999999\r\n\r\n", 413,
         "Request Entity Too Large"},
        {"chunk over the limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", 413,
         "Request Entity Too Large"},
        {"chunk size line flood",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(5000, 'e'),
         400, body},
        {"trailer flood",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: " +
             std::string(5000, 'b'),
         431, "Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = parseWhole(c.input);
        ASSERT_EQ(o.progress, P::kFailed);
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(o.text.starts_with(c.text_start)) << o.text;
        // No input here sends Expect, so a refusal must not leave a request for an interim reply
        // behind.
        EXPECT_FALSE(o.continued);
    }
}

// A front proxy that ends chunk lines only at CRLF and an origin that also takes a bare LF
// disagree on where a chunked body ends; what the proxy thinks is body then reaches the origin
// as a request of its own (RFC 9112 7.1). Split reads must not make any of these pass either.
TEST(RequestParser, ChunkedFramingLinesEndInCrlf) {
    const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string bad_size = "error when reading request body: malformed chunk size";
    // This text is a prefix of bad_size, so the cases below compare the whole text; a starts_with
    // check would let a size error pass for a chunk error.
    const std::string bad_chunk = "error when reading request body: malformed chunk";
    struct Case {
        std::string name, body, text;  // no text: accepted with the body "hello"
    };
    // The expected text tells which line was at fault. Size lines, with or without an extension
    // and including the final 0, report bad_size; the line end after chunk data and the trailer
    // lines report bad_chunk. With bare line feeds throughout, the first size line already fails,
    // hence bad_size.
    const std::vector<Case> cases = {
        {"crlf throughout", "5\r\nhello\r\n0\r\nT: v\r\n\r\n", ""},
        {"crlf with extension", "5;a=b\r\nhello\r\n0\r\n\r\n", ""},
        {"bare lf after chunk size", "5\nhello\r\n0\r\n\r\n", bad_size},
        {"bare lf after chunk extension", "5;a=b\nhello\r\n0\r\n\r\n", bad_size},
        {"bare lf after chunk data", "5\r\nhello\n0\r\n\r\n", bad_chunk},
        {"bare lf after the last chunk size", "5\r\nhello\r\n0\n\r\n", bad_size},
        {"bare lf after a trailer field", "5\r\nhello\r\n0\r\nT: v\n\r\n", bad_chunk},
        {"bare lf ending the trailers", "5\r\nhello\r\n0\r\nT: v\r\n\n", bad_chunk},
        {"bare lf ending an empty trailer", "5\r\nhello\r\n0\r\n\n", bad_chunk},
        {"bare cr inside a trailer field", "5\r\nhello\r\n0\r\nT: a\rb\r\n\r\n", bad_chunk},
        {"bare cr ending a trailer field", "5\r\nhello\r\n0\r\nT: v\r\r\n\r\n", bad_chunk},
        {"bare lf throughout", "5\nhello\n0\n\n", bad_size},
        {"cr then data after chunk data", "5\r\nhello\rX\r\n0\r\n\r\n", bad_chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = head + c.body;
        Outcome o = parseWhole(input);
        if (c.text.empty()) {
            EXPECT_EQ(o.progress, P::kDone) << o.text;
            EXPECT_EQ(o.body, "hello");
            EXPECT_EQ(o.consumed, input.size());
        } else {
            EXPECT_EQ(o.progress, P::kFailed);
            EXPECT_EQ(o.status, 400);
            EXPECT_EQ(o.text, c.text);
        }
        // Cuts at 1, 2, ... size - 1 leave one byte per piece, so each CR reaches the parser
        // without the byte that follows it.
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < input.size(); ++i) every_byte.push_back(i);
        Outcome split = parseInPieces(input, every_byte);
        // After a refusal the connection closes, so how much of the input was taken is moot.
        if (o.progress == P::kFailed) split.consumed = o.consumed;
        // Covers status and text too: a refusal has to read the same whether the bad line came in
        // one read or in many.
        EXPECT_EQ(split, o);
    }
}

// RFC 9112 3.2: an HTTP/1.1 request names its host exactly once, and no request may name two,
// or a proxy and this server could each pick a different one.
TEST(RequestParser, HostIsRequiredOnceInHttp11) {
    const std::string missing = "error when reading request headers: missing Host header";
    const std::string repeated = "error when reading request headers: more than one Host header";
    struct Case {
        std::string name, input, text;  // no text: accepted
    };
    // What counts is the field, not its value: an empty Host satisfies HTTP/1.1, and two equal
    // ones are still refused. The host inside an absolute target does not stand in for the header,
    // and X-Host is another field. HTTP/1.0 may leave Host out but may not repeat it.
    const std::vector<Case> cases = {
        {"1.1 with host", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"1.1 with empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"1.1 host in other case", "GET / HTTP/1.1\r\nhOST: h\r\n\r\n", ""},
        {"1.0 without host", "GET / HTTP/1.0\r\n\r\n", ""},
        {"1.0 with host", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", ""},
        {"1.1 without host", "GET / HTTP/1.1\r\nX-Host: h\r\n\r\n", missing},
        {"1.1 absolute form without host", "GET http://h/ HTTP/1.1\r\n\r\n", missing},
        {"1.1 without host, body not read", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         missing},
        {"1.1 two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", repeated},
        {"1.1 two equal hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", repeated},
        {"1.0 two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", repeated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = parseWhole(c.input);
        if (c.text.empty()) {
            EXPECT_EQ(o.progress, P::kDone) << o.text;
        } else {
            EXPECT_EQ(o.progress, P::kFailed);
            EXPECT_EQ(o.status, 400);
            EXPECT_EQ(o.text, c.text);
            // The refusal comes once the blank line is reached, 4 being the length of "\r\n\r\n".
            // For the POST case this means the three body bytes stay unread.
            EXPECT_EQ(o.consumed, c.input.find("\r\n\r\n") + 4);
        }
    }
}

TEST(RequestParser, HeadLimitCountsTheWholeHead) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    const std::string end = "\r\n\r\n";
    for (std::size_t total : {4095u, 4096u, 4097u}) {
        SCOPED_TRACE(total);
        // The filler makes the head exactly total bytes long, request line and closing blank line
        // included. Start has 28 bytes and end has 4, so a total of 4096 takes 4064 bytes of 'v'.
        std::string input = start + std::string(total - start.size() - end.size(), 'v') + end;
        Outcome o = parseWhole(input);
        // The limit itself is still allowed: 4096 passes and 4097 is refused.
        EXPECT_EQ(o.progress, total <= 4096 ? P::kDone : P::kFailed);
    }
}

TEST(RequestParser, BodyLimitAllowsExactlyFourMebibytes) {
    // 4 * 1024 * 1024, written out so that the test does not follow a change of the parser's own
    // limit.
    const std::size_t limit = 4194304;
    std::string fixed =
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n";
    fixed += std::string(limit, 'b');
    Outcome o = parseWhole(fixed);
    ASSERT_EQ(o.progress, P::kDone);
    EXPECT_EQ(o.body.size(), limit);

    // Chunked: refused as soon as the decoded size passes the limit, not at the end.
    std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 100000 is hexadecimal for 1048576, a quarter of the limit, so four chunks decode to exactly
    // 4194304 bytes. Framing bytes do not count towards it, or the next line would fail.
    for (int i = 0; i < 4; ++i) chunked += "100000\r\n" + std::string(limit / 4, 'c') + "\r\n";
    EXPECT_EQ(parseWhole(chunked + "0\r\n\r\n").progress, P::kDone);
    // Only the size line of a fifth chunk is sent. 4194304 + 1 is over the limit, so the refusal
    // must come before any of its data.
    Outcome over = parseWhole(chunked + "1\r\n");
    EXPECT_EQ(over.progress, P::kFailed);
    EXPECT_EQ(over.status, 413);
}

TEST(RequestParser, SplitAtEveryByteGivesTheSameRequest) {
    // The first input mixes the states that are easy to break: a stop after the head for the
    // interim reply, an extension, a two-digit size and a trailer. Its size 10 means 16 bytes, and
    // a cut between the 1 and the 0 must not be taken for a chunk of one byte. The last head is
    // 4094 bytes long, two below the limit, so bytes counted twice at a cut would push it over.
    const std::string inputs[] = {
        "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: "
        "chunked\r\n\r\n"
        "3;e=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\n",
        "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
        "GET /x HTTP/1.1\r\nHost: h\r\nA: " + std::string(4061, 'a') +
            "\r\n\r\n",  // a head just under the limit
    };
    for (const std::string& input : inputs) {
        Outcome whole = parseWhole(input);
        // Cuts at 0 or at the end are left out, since they only add an empty piece to the whole
        // read.
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            SCOPED_TRACE(cut);
            // An assertion that ends the test, because a broken state would otherwise report
            // thousands of cuts.
            ASSERT_EQ(parseInPieces(input, {cut}), whole);
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < input.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(parseInPieces(input, every_byte), whole);
    }
}

// A connection lends its parser back while it waits between requests, so whether a request has
// begun decides it; blank lines ahead of a request line are no request yet.
TEST(RequestParser, StartedOnceARequestHasItsFirstByte) {
    struct Case {
        std::string input;
        bool started;
    };
    // A blank line may end in CRLF or a bare LF and leaves the parser unstarted. A lone CR already
    // counts as started, although an LF after it would complete a blank line.
    const std::vector<Case> cases = {
        {"", false},
        {"\r\n", false},
        {"\r\n\n", false},
        {"\r", true},
        {"G", true},
        {"\r\nGET", true},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},                        // complete
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n", true},  // awaits a body
        {"GET /\r\n\r\n", true},                                            // refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RequestParser p;
        p.Feed(c.input);
        EXPECT_EQ(p.Started(), c.started);
        // Reset has to work from each of these states: untouched, midway, complete and refused.
        p.Reset();
        EXPECT_FALSE(p.Started());
    }
}

// A connection trims its parser each time it waits for more of a request, after earlier
// requests left their space in it: what the parser makes of the request must not change.
TEST(RequestParser, TrimmingAtEveryWaitKeepsTheRequest) {
    // Both a long header and a large body, so the parser's storage has grown well past what the
    // inputs below need and Trim has something to give back. The head stays under the 4096 limit.
    const std::string earlier = "POST /w HTTP/1.1\r\nHost: h\r\nA: " + std::string(3000, 'a') +
                                "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b');
    const std::string inputs[] = {
        "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;e=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\n",
        "PUT /p HTTP/1.1\r\nHost: h\r\nX: y\r\nContent-Length: 11\r\n\r\nhello world",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        RequestParser p;
        ASSERT_EQ(p.Feed(earlier), earlier.size());
        p.Reset();
        std::size_t consumed = 0;
        for (char byte : input) {
            // The view points at the loop's own variable, which is gone by the next turn, so the
            // parser must have copied whatever it still needs.
            consumed += p.Feed(std::string_view(&byte, 1));
            // Called after each byte, so it falls inside the request line, header names, chunk
            // sizes, chunk data and trailers, and once more on the finished request before record
            // reads it.
            p.Trim();
        }
        // Neither input sends Expect, so false is also what parseWhole records for continued.
        EXPECT_EQ(record(p, false, consumed), parseWhole(input));
    }
}

TEST(RequestParser, ContinueIsAskedOnlyWhenABodyIsAwaited) {
    struct Case {
        std::string head;
        bool expected;
    };
    // Asking takes an HTTP/1.1 request, the Expect value in any case and a body still to come. A
    // length of 0 leaves nothing to wait for, and a length over the limit is refused, so the
    // client is not invited to send it.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
         true},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        RequestParser p;
        EXPECT_EQ(p.Feed(c.head), c.head.size());
        EXPECT_EQ(p.TakeContinue(), c.expected);
        // The first call used the request up; a second reply for the same head would confuse the
        // client.
        EXPECT_FALSE(p.TakeContinue());
    }
    // The interim reply must go out before the body is read, so Feed stops right after the head.
    RequestParser p;
    std::string head =
        "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(p.Feed(head + "abc"), head.size());
    EXPECT_TRUE(p.TakeContinue());
    // The body is offered anew because the first Feed left it unread; a caller must keep the bytes
    // that Feed did not take.
    EXPECT_EQ(p.Feed("abc"), 3u);
    EXPECT_EQ(p.progress(), P::kDone);
}

TEST(RequestParser, PipelinedRequestsAreTakenOneAtATime) {
    const std::string first = "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string third = "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string_view input;
    std::string all = first + second + third;
    // The view needs a named string behind it. Assigned from the sum directly, it would dangle
    // after this statement.
    input = all;
    RequestParser p;
    std::vector<std::string> targets;
    while (!input.empty()) {
        input.remove_prefix(p.Feed(input));
        // Checked before the loop goes round, which also ends the test if Feed should take nothing
        // and leave input as long as it was.
        ASSERT_EQ(p.progress(), P::kDone);
        // Builds a string of its own, so the target survives the Reset that follows.
        targets.emplace_back(p.request().target);
        p.Reset();
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/1", "/2", "/3"}));
}

TEST(RequestParser, ResetForgetsThePreviousRequest) {
    RequestParser p;
    // Chosen to differ from the next request wherever something could linger: a body, a declared
    // length, an extra header, and HTTP/1.0, which turns keep_alive off.
    std::string a = "POST /a HTTP/1.0\r\nContent-Length: 2\r\nX: 1\r\n\r\nhi";
    ASSERT_EQ(p.Feed(a), a.size());
    p.Reset();
    std::string b = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(p.Feed(b), b.size());
    ASSERT_EQ(p.progress(), P::kDone);
    EXPECT_EQ(p.request().target, "/b");
    EXPECT_EQ(p.request().body, "");
    EXPECT_TRUE(p.request().keep_alive);
    // An assertion, since headers[0] is read next.
    ASSERT_EQ(p.request().headers.size(), 1u);  // b's own Host, nothing of a
    EXPECT_EQ(p.request().headers[0].name, "Host");
    EXPECT_FALSE(p.request().content_length_declared);
}

}  // namespace
}  // namespace httpserver
