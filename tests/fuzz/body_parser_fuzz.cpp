// Feeds arbitrary bodies to the request body parser under every content type and coding it
// handles. The first byte picks the Content-Type, the second the Content-Encoding; the rest is
// the body. Beyond not crashing, it checks that the server's multipart check agrees with the
// parser, and that every value the parser yields renders as valid JSON.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "httpserver/body/body_parser.h"
#include "httpserver/body/multipart.h"

namespace {

constexpr std::string_view kTypes[] = {
    "application/json",
    "Application/Problem+JSON; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=XyZ",
    "multipart/form-data; boundary=\"a b;c\"",
    "text/xml",
    "application/xml; charset=utf-8",
    "text/plain",
    "",
};
constexpr std::string_view kEncodings[] = {"", "gzip", "deflate", "br", "gzip, br", "identity"};

void checkRendersAsJson(const std::string& value) {
    std::string json;
    common::AppendJsonString(json, value);
    simdjson::dom::parser parser;
    if (parser.parse(json).error() != simdjson::SUCCESS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    constexpr std::size_t kTypeCount = std::size(kTypes);
    // One choice beyond the list takes the type from the input: its text up to the first newline.
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string_view type;
    if (data[0] % (kTypeCount + 1) == kTypeCount) {
        const std::size_t newline = rest.find('\n');
        type = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    } else {
        type = kTypes[data[0] % (kTypeCount + 1)];
    }
    const std::string_view encoding = kEncodings[data[1] % std::size(kEncodings)];

    std::string username = "u";
    std::string file_name;
    const httpserver::BodyField fields[] = {{"username", "Username", &username},
                                            {"fileName", "FileName", &file_name}};
    const common::Status status = httpserver::ParseBody(type, encoding, rest, fields);

    if (httpserver::IsMultipartFormData(type) && encoding.empty() &&
        status.ok() != httpserver::MultipartBodyParses(type, rest)) {
        std::abort();
    }
    if (status.ok()) {
        checkRendersAsJson(username);
        checkRendersAsJson(file_name);
    }
    return 0;
}
