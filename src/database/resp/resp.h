#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace database {

// One decoded reply of the Redis serialisation protocol, RESP2 or RESP3.
enum class RespType {
    kSimpleString,  // +text
    kError,         // -text and !blob errors alike
    kInteger,       // :n
    kBulkString,    // $len
    kArray,         // *n
    kNull,          // _ and the RESP2 forms $-1 and *-1
    kMap,           // %n: elements hold key, value, key, value...
    kSet,           // ~n
    kPush,          // >n: out-of-band data, not the answer to a command
    kDouble,        // ,text (str keeps the text, number the value)
    kBoolean,       // #t / #f (integer 1 / 0)
    kBigNumber,     // (digits, kept as text
    kVerbatim,      // =len with a three-letter format; str holds the text after "fmt:"
};

struct RespValue {
    RespType type = RespType::kNull;
    std::string str;
    std::int64_t integer = 0;
    double number = 0;
    std::vector<RespValue> elements;
};

enum class ParseStatus { kDone, kIncomplete, kInvalid };

struct ParseResult {
    ParseStatus status = ParseStatus::kIncomplete;
    std::size_t consumed = 0;  // bytes of one whole reply when kDone
    std::string_view problem;  // why the bytes are not RESP when kInvalid
};

// Decodes the first complete reply at the start of `in`. Attributes (|n) are read and dropped,
// so the reply they annotate comes out in their place. Nothing is consumed unless kDone.
ParseResult ParseReply(std::string_view in, RespValue& out);

// The bytes read from one connection that are not decoded yet. Replies come out as soon as they
// are whole; the buffer grows for a large one and gives the memory back once it is read.
class RespReader final {
public:
    RespReader();

    // Where the next read may put its bytes; never empty.
    std::span<char> Space();
    // Takes in the first `n` bytes of the last Space().
    void Commit(std::size_t n);
    // The next whole reply: kDone fills `out`, kIncomplete asks for more bytes, kInvalid says
    // why in `problem`. Pushes are out-of-band and never the answer to a command, so they are
    // skipped.
    ParseResult Next(RespValue& out);
    // Whether bytes are held that no Next() has taken yet.
    bool Holding() const { return wpos_ > rpos_; }

private:
    std::string buf_;
    std::size_t rpos_ = 0;  // start of unread bytes in buf_
    std::size_t wpos_ = 0;  // end of received bytes in buf_
};

// Appends one command as a RESP array of bulk strings.
void AppendCommand(std::string& out, std::span<const std::string_view> args);
inline void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
    AppendCommand(out, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace database
