#pragma once

#include <string_view>
#include <vector>

namespace httpserver {

struct Header {
    std::string_view name;
    std::string_view value;
};

// One parsed request. The views point into the parser that produced it and stay valid until
// that parser is reset.
struct Request {
    std::string_view method;  // as received
    std::string_view target;  // the request target, undecoded
    int minor_version = 1;    // HTTP/1.<minor_version>
    std::vector<Header> headers;
    std::string_view body;
    bool keep_alive = true;
    bool content_length_declared = false;
    bool chunked = false;

    // The value of the first header of that name (any letter case); empty when absent.
    std::string_view Find(std::string_view name) const;
};

}  // namespace httpserver
