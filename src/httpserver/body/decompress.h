#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace httpserver {

// Bytes decoded from a compressed body. `padding` readable zero bytes follow the text, so that
// a parser that reads ahead in blocks (simdjson) can work on it in place.
class DecodedBody final {
public:
    DecodedBody() = default;
    DecodedBody(std::unique_ptr<char[]> bytes, std::size_t size)
        : bytes_(std::move(bytes)), size_(size) {}

    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// Undoes the content codings named in a Content-Encoding header (gzip, x-gzip, deflate, br,
// brotli, identity; names without regard to case). Fails on an unknown coding, on data that
// does not decode, and as soon as any stage yields more than `limit` bytes, so a small body
// cannot expand beyond that in memory.
common::Result<DecodedBody> DecodeContent(std::string_view content_encoding,
                                          std::string_view body,
                                          std::size_t limit,
                                          std::size_t padding);

}  // namespace httpserver
