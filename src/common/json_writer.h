#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/time.h"

namespace common {

// Appends `text` as a JSON string, quotes included. The text is written as UTF-8 as it stands,
// except: < > & as \u003c \u003e \u0026 (safe inside HTML), U+2028/U+2029 escaped (JavaScript
// line breaks), each byte that is not part of valid UTF-8 as \ufffd, and quotes, backslashes and
// control characters as JSON requires.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `value` in decimal.
void AppendJsonUint(std::string& out, std::uint64_t value);

// Appends `t` as a quoted RFC 3339 date-time in the process's local zone ("Z" when the offset is
// zero), the fraction of the second trimmed of trailing zeros and left out when zero. Returns
// false, appending nothing, when the year falls outside 0..9999 or the zone cannot be resolved.
bool AppendJsonTime(std::string& out, common::Time t);

// A compact JSON writer into one string. The caller writes well-nested calls; commas are placed
// by the writer. A time that cannot be rendered marks the writer failed (ok() == false).
class JsonWriter final {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view text);
    JsonWriter& Uint(std::uint64_t value);
    JsonWriter& Time(common::Time t);
    JsonWriter& Null();

    // Key and value in one call, for the common case of a record's fields.
    JsonWriter& Field(std::string_view key, std::string_view text) { return Key(key).String(text); }
    JsonWriter& Field(std::string_view key, std::uint64_t value) { return Key(key).Uint(value); }
    JsonWriter& Field(std::string_view key, common::Time t) { return Key(key).Time(t); }

    bool ok() const { return ok_; }

private:
    void separate();

    std::string& out_;
    bool need_comma_ = false;
    bool ok_ = true;
};

using JsonStringMember = std::pair<std::string_view, std::string_view>;

// Appends an object of text members with its keys in ascending byte order, whatever order they
// are given in: the shape of replies that handlers build themselves ({"error":...}, the login).
void AppendJsonStringObject(std::string& out, std::initializer_list<JsonStringMember> members);

}  // namespace common
