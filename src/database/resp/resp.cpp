/*
 * Decodes Redis replies from raw bytes and encodes commands for sending. RespReader owns the
 * receive buffer: the caller fills what Space() returns, reports the count through Commit(), then
 * calls Next() until it says kIncomplete. Next() hands the unread bytes to ParseReply, which runs
 * a fresh Parser over them and reports how many bytes a whole reply took. Inside the Parser, Value
 * reads a tag and its line, typed picks the decoding, and aggregate calls Value again for nested
 * elements. Decoded text is copied into RespValue, so it outlives the buffer's contents.
 */
#include "database/resp/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace database {

namespace {

// A reply that breaks these bounds is treated as garbage rather than buffered without end.
constexpr std::int64_t kMaxBulk = std::int64_t{512} * 1024 * 1024;  // the server's own default
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 30;
// The outermost value has depth 0, so depth 64 is still read and 65 refused; this bounds the call
// stack the recursion can use.
constexpr int kMaxDepth = 64;

constexpr std::size_t kInitialBuffer = std::size_t{16} * 1024;
// A connection that once read a large reply gives the memory back rather than keep it idle.
constexpr std::size_t kKeptBuffer = std::size_t{1024} * 1024;

// from_chars takes a minus sign but no plus, so one leading '+' is dropped first. The whole text
// must be used up: "+42" gives 42, while "42x", "" and a value beyond 64 bits fail.
bool parseInt(std::string_view text, std::int64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A sign alone is not a number: "-12" passes, "-" and "" do not.
bool isBigNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A recursive-descent reader over one buffer. It never looks past the first reply, and it
// restarts from the beginning when more bytes arrive: replies here are small, and this keeps
// the reader free of saved state.
class Parser final {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    ParseStatus Value(RespValue& out, int depth);
    std::size_t Position() const { return pos_; }
    std::string_view Problem() const { return problem_; }

private:
    ParseStatus typed(char tag, std::string_view line, RespValue& out, int depth);
    ParseStatus line(std::string_view& out);
    ParseStatus blob(std::string_view header, RespValue& out);
    ParseStatus aggregate(std::string_view header, std::int64_t per, RespValue& out, int depth);
    ParseStatus invalid(std::string_view why) {
        problem_ = why;
        return ParseStatus::kInvalid;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string_view problem_;
};

// Moves pos_ past the CRLF only when the line is whole. The text it gives back excludes the CRLF
// and points into in_, so nothing is copied here.
ParseStatus Parser::line(std::string_view& out) {
    std::size_t avail = in_.size() - pos_;
    const char* start = in_.data() + pos_;
    // Searching one byte beyond kMaxLine lets a line of exactly 65536 characters still find its
    // CR; with more bytes than that and no CR, waiting cannot help.
    const void* cr = std::memchr(start, '\r', std::min(avail, kMaxLine + 1));
    if (cr == nullptr) {
        return avail > kMaxLine ? invalid("line too long") : ParseStatus::kIncomplete;
    }
    std::size_t len = static_cast<const char*>(cr) - start;
    // The CR is the last byte held, so its LF may still be on the way; returning here also keeps
    // the next check in bounds.
    if (len + 1 == avail) return ParseStatus::kIncomplete;
    if (start[len + 1] != '\n') return invalid("CR without LF");
    out = std::string_view(start, len);
    pos_ += len + 2;
    return ParseStatus::kDone;
}

ParseStatus Parser::Value(RespValue& out, int depth) {
    if (depth > kMaxDepth) return invalid("nesting too deep");
    // Goes round again only after an attribute: "|1\r\n+a\r\n+b\r\n:7\r\n" reads and drops the
    // pair, then yields the integer 7.
    for (;;) {
        if (pos_ >= in_.size()) return ParseStatus::kIncomplete;
        char tag = in_[pos_++];
        std::string_view header;
        if (ParseStatus st = line(header); st != ParseStatus::kDone) return st;
        if (tag != '|') return typed(tag, header, out, depth);
        // Attributes annotate the reply that follows them; nothing here uses them.
        RespValue attributes;
        // attributes still has its default type kNull, so aggregate refuses a count of -1 here.
        if (ParseStatus st = aggregate(header, 2, attributes, depth); st != ParseStatus::kDone) {
            return st;
        }
    }
}

// out.type is set before blob or aggregate runs, because both read it to decide whether a length
// of -1 means null.
ParseStatus Parser::typed(char tag, std::string_view header, RespValue& out, int depth) {
    switch (tag) {
        case '+':
        case '-':
            out.type = tag == '+' ? RespType::kSimpleString : RespType::kError;
            out.str.assign(header);
            return ParseStatus::kDone;
        case ':':
            out.type = RespType::kInteger;
            return parseInt(header, out.integer) ? ParseStatus::kDone : invalid("bad integer");
        case '_':
            out.type = RespType::kNull;
            return header.empty() ? ParseStatus::kDone : invalid("bad null");
        case ',':
            out.type = RespType::kDouble;
            out.str.assign(header);
            return parseDouble(header, out.number) ? ParseStatus::kDone : invalid("bad double");
        case '#':
            out.type = RespType::kBoolean;
            out.integer = header == "t" ? 1 : 0;
            return header == "t" || header == "f" ? ParseStatus::kDone : invalid("bad boolean");
        case '(':
            out.type = RespType::kBigNumber;
            out.str.assign(header);
            return isBigNumber(header) ? ParseStatus::kDone : invalid("bad big number");
        case '$':
            out.type = RespType::kBulkString;
            return blob(header, out);
        case '!':
            out.type = RespType::kError;
            return blob(header, out);
        case '=':
            out.type = RespType::kVerbatim;
            return blob(header, out);
        case '*':
            out.type = RespType::kArray;
            return aggregate(header, 1, out, depth);
        case '%':
            out.type = RespType::kMap;
            return aggregate(header, 2, out, depth);
        case '~':
            out.type = RespType::kSet;
            return aggregate(header, 1, out, depth);
        case '>':
            out.type = RespType::kPush;
            return aggregate(header, 1, out, depth);
        default:
            return invalid("unknown reply type");
    }
}

ParseStatus Parser::blob(std::string_view header, RespValue& out) {
    std::int64_t n = 0;
    if (!parseInt(header, n) || n < -1 || n > kMaxBulk) return invalid("bad length");
    if (n == -1) {
        if (out.type != RespType::kBulkString) return invalid("bad length");
        out.type = RespType::kNull;  // RESP2's null bulk string
        return ParseStatus::kDone;
    }
    auto len = static_cast<std::size_t>(n);
    // Waits until body and CRLF are both here, so "$5" needs 7 more bytes. pos_ never passes
    // in_.size(), so the subtraction cannot wrap.
    if (in_.size() - pos_ < len + 2) return ParseStatus::kIncomplete;
    if (in_[pos_ + len] != '\r' || in_[pos_ + len + 1] != '\n') return invalid("bad terminator");
    std::string_view data = in_.substr(pos_, len);
    pos_ += len + 2;
    if (out.type == RespType::kVerbatim) {
        // Three format characters and a colon come first: "txt:hi" leaves "hi".
        if (data.size() < 4 || data[3] != ':') return invalid("bad verbatim string");
        data.remove_prefix(4);
    }
    out.str.assign(data);
    return ParseStatus::kDone;
}

ParseStatus Parser::aggregate(std::string_view header,
                              std::int64_t per,
                              RespValue& out,
                              int depth) {
    std::int64_t n = 0;
    if (!parseInt(header, n) || n < -1 || n > kMaxElements) return invalid("bad count");
    if (n == -1) {
        if (out.type != RespType::kArray) return invalid("bad count");
        out.type = RespType::kNull;  // RESP2's null array
        return ParseStatus::kDone;
    }
    // A map of 3 pairs reads 6 values in a row; the largest product, 2^31, fits in 64 bits.
    auto count = static_cast<std::size_t>(n * per);
    // Every element takes at least three bytes, so a huge count cannot reserve more than the
    // bytes at hand justify.
    out.elements.reserve(std::min(count, (in_.size() - pos_) / 3));
    for (std::size_t i = 0; i < count; ++i) {
        // The reference to the new element stays valid during the call, since the recursion grows
        // that element's own list and not this one.
        if (ParseStatus st = Value(out.elements.emplace_back(), depth + 1);
            st != ParseStatus::kDone) {
            return st;
        }
    }
    return ParseStatus::kDone;
}

void appendDecimal(std::string& out, std::size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

}  // namespace

// Clears out first, so nothing from an earlier reply survives; unless the status is kDone, it may
// hold part of a reply. problem views a string literal, so it outlives the parser.
ParseResult ParseReply(std::string_view in, RespValue& out) {
    Parser parser(in);
    out = RespValue{};
    ParseStatus st = parser.Value(out, 0);
    ParseResult result;
    result.status = st;
    if (st == ParseStatus::kDone) result.consumed = parser.Position();
    if (st == ParseStatus::kInvalid) result.problem = parser.Problem();
    return result;
}

RespReader::RespReader() : buf_(kInitialBuffer, 0) {}

// Slides unread bytes to the front before growing, so room already read is used again; the size
// doubles only if the buffer is still full. Either step can move the bytes, so a span from an
// earlier call is stale.
std::span<char> RespReader::Space() {
    if (rpos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
    }
    if (wpos_ == buf_.size()) buf_.resize(buf_.size() * 2);
    return std::span<char>(buf_.data() + wpos_, buf_.size() - wpos_);
}

void RespReader::Commit(std::size_t n) { wpos_ += n; }

ParseResult RespReader::Next(RespValue& out) {
    for (;;) {
        ParseResult parsed = ParseReply(std::string_view(buf_.data() + rpos_, wpos_ - rpos_), out);
        // rpos_ stays put, so an incomplete reply is parsed again from its first byte once more
        // bytes are committed.
        if (parsed.status != ParseStatus::kDone) return parsed;
        rpos_ += parsed.consumed;
        // With nothing unread, both marks return to 0 without a move, and a buffer above 1 MiB can
        // drop to 16 KiB without losing bytes.
        if (rpos_ == wpos_) {
            rpos_ = wpos_ = 0;
            if (buf_.size() > kKeptBuffer) {
                buf_.resize(kInitialBuffer);
                buf_.shrink_to_fit();
            }
        }
        if (out.type != RespType::kPush) return parsed;
    }
}

// Lengths precede the bytes, so an argument may itself contain CRLF. GET with k appends
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; what out already held is kept, so commands can be queued
// together.
void AppendCommand(std::string& out, std::span<const std::string_view> args) {
    out.push_back('*');
    appendDecimal(out, args.size());
    out.append("\r\n");
    for (std::string_view arg : args) {
        out.push_back('$');
        appendDecimal(out, arg.size());
        out.append("\r\n");
        out.append(arg);
        out.append("\r\n");
    }
}

}  // namespace database
