// Arbitrary .env contents must parse or be refused, never crash; CRLF and LF line ends read alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/envfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = config::ParseEnvFile(text);
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    if (text.find('\r') == std::string_view::npos && config::ParseEnvFile(crlf) != parsed) {
        std::abort();
    }
    return 0;
}
