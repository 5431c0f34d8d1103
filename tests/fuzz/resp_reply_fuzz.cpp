// Feeds arbitrary bytes to the Redis reply reader, whole and cut at every tenth byte, and checks
// that a reply it accepts is accepted the same way however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/resp/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    database::RespValue whole;
    database::ParseResult full = database::ParseReply(in, whole);
    if (full.status == database::ParseStatus::kDone && full.consumed > in.size()) std::abort();
    for (std::size_t cut = 0; cut < in.size(); cut += 10) {
        database::RespValue part;
        database::ParseResult r = database::ParseReply(in.substr(0, cut), part);
        // A prefix can only be incomplete, the same verdict, or a reply that ends within it.
        if (r.status == database::ParseStatus::kDone &&
            (full.status != database::ParseStatus::kDone || r.consumed != full.consumed)) {
            std::abort();
        }
    }
    return 0;
}
