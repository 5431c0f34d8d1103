#include "httpserver/body/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>

#include "common/ascii.h"

namespace httpserver {
namespace {

enum class Coding { kIdentity, kGzip, kDeflate, kBrotli };

// Each stage may cost up to the limit in memory and time; a header cannot ask for more than this.
constexpr std::size_t kMaxCodings = 4;

struct CodingList {
    std::array<Coding, kMaxCodings> items{};
    std::size_t count = 0;
};

bool codingByName(std::string_view name, Coding& coding) {
    struct Named {
        std::string_view name;
        Coding coding;
    };
    static constexpr Named kNames[] = {
        {"gzip", Coding::kGzip}, {"x-gzip", Coding::kGzip},   {"deflate", Coding::kDeflate},
        {"br", Coding::kBrotli}, {"brotli", Coding::kBrotli}, {"identity", Coding::kIdentity}};
    for (const auto& n : kNames) {
        if (common::EqualsIgnoreCase(name, n.name)) {
            coding = n.coding;
            return true;
        }
    }
    return false;
}

common::Result<CodingList> parseCodings(std::string_view header) {
    CodingList list;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view name = common::TrimOws(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (name.empty()) continue;  // RFC 9110 list syntax tolerates empty elements
        Coding coding{};
        if (!codingByName(name, coding)) {
            return common::MakeError(common::ErrorCode::kUnsupportedCoding,
                                     "unsupported content coding: " + std::string(name));
        }
        if (coding == Coding::kIdentity) continue;
        if (list.count == kMaxCodings) {
            return common::MakeError(common::ErrorCode::kBadRequest, "too many content codings");
        }
        list.items[list.count++] = coding;
    }
    return list;
}

common::Error tooLarge(std::size_t limit) {
    return common::MakeError(common::ErrorCode::kTooLarge,
                             "decoded body larger than " + std::to_string(limit) + " bytes");
}

common::Error corrupt(std::string_view coding) {
    return common::MakeError(common::ErrorCode::kBadRequest,
                             "body does not decode as " + std::string(coding));
}

class ZStream final {
public:
    explicit ZStream(int window_bits) { ok_ = inflateInit2(&z_, window_bits) == Z_OK; }
    ~ZStream() {
        if (ok_) inflateEnd(&z_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    bool ok() const { return ok_; }
    z_stream* operator->() { return &z_; }
    z_stream* get() { return &z_; }

private:
    z_stream z_{};
    bool ok_ = false;
};

// A zlib header (RFC 1950) names method 8 with a window of at most 32 KiB and a check value
// that makes the first two bytes a multiple of 31. Some clients send bare deflate data
// (RFC 1951) under "deflate"; a raw stream rarely passes this check, so it tells them apart.
bool looksLikeZlib(std::string_view in) {
    if (in.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(in[0]);
    const auto flg = static_cast<unsigned char>(in[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// Inflates `in` into out[0..capacity). Returns the decoded size, or capacity when the data
// would not fit. A gzip body may hold several members one after another (RFC 1952).
common::Result<std::size_t> inflateInto(std::string_view in,
                                        char* out,
                                        std::size_t capacity,
                                        bool gzip) {
    const char* name = gzip ? "gzip" : "deflate";
    ZStream z(gzip ? 16 + MAX_WBITS : (looksLikeZlib(in) ? MAX_WBITS : -MAX_WBITS));
    if (!z.ok()) return common::MakeError("inflate: out of memory");
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = static_cast<uInt>(capacity);
    for (;;) {
        const int rc = inflate(z.get(), Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            if (z->avail_in == 0) break;
            if (!gzip || inflateReset(z.get()) != Z_OK) return corrupt(name);
            continue;
        }
        if (z->avail_out == 0) return capacity;
        if (rc != Z_OK || z->avail_in == 0) return corrupt(name);  // damaged or cut short
    }
    return capacity - z->avail_out;
}

class BrotliState final {
public:
    BrotliState() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliState() {
        if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
    }
    BrotliState(const BrotliState&) = delete;
    BrotliState& operator=(const BrotliState&) = delete;

    BrotliDecoderState* get() const { return state_; }

private:
    BrotliDecoderState* state_;
};

common::Result<std::size_t> brotliInto(std::string_view in, char* out, std::size_t capacity) {
    BrotliState state;
    if (state.get() == nullptr) return common::MakeError("brotli: out of memory");
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_out = capacity;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out);
    const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                 &avail_out, &next_out, nullptr);
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return capacity;
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return corrupt("brotli");
    return capacity - avail_out;
}

// One decoding stage into a fresh buffer. The buffer is allocated once at its full size and
// never grown: untouched pages cost no memory, and there is no copy on growth.
common::Result<DecodedBody> decodeOne(Coding coding,
                                      std::string_view in,
                                      std::size_t limit,
                                      std::size_t padding) {
    const std::size_t capacity = limit + 1;  // room for one byte past the limit to detect it
    std::unique_ptr<char[]> bytes(new char[capacity + padding]);
    auto size = coding == Coding::kBrotli
                    ? brotliInto(in, bytes.get(), capacity)
                    : inflateInto(in, bytes.get(), capacity, coding == Coding::kGzip);
    if (!size.ok()) return std::move(size).error();
    if (*size > limit) return tooLarge(limit);
    std::memset(bytes.get() + *size, 0, padding);
    return DecodedBody(std::move(bytes), *size);
}

DecodedBody copyOf(std::string_view body, std::size_t padding) {
    std::unique_ptr<char[]> bytes(new char[body.size() + padding]);
    std::memcpy(bytes.get(), body.data(), body.size());
    std::memset(bytes.get() + body.size(), 0, padding);
    return DecodedBody(std::move(bytes), body.size());
}

}  // namespace

common::Result<DecodedBody> DecodeContent(std::string_view content_encoding,
                                          std::string_view body,
                                          std::size_t limit,
                                          std::size_t padding) {
    auto codings = parseCodings(content_encoding);
    if (!codings.ok()) return std::move(codings).error();
    // zlib counts in 32-bit units; the server's own body limit keeps us far below that.
    if (limit >= std::numeric_limits<uInt>::max() || body.size() > limit) return tooLarge(limit);
    // RFC 9110 (8.4) lists codings in the order they were applied, so the last one listed is
    // the outermost layer: undo them from the end of the list back to its start. Decoding in
    // the listed order would feed "gzip, br" to the gzip decoder while it is still brotli.
    if (codings->count == 0) return copyOf(body, padding);
    DecodedBody current;
    std::string_view input = body;
    for (std::size_t i = codings->count; i-- > 0;) {
        auto next = decodeOne(codings->items[i], input, limit, padding);
        if (!next.ok()) return std::move(next).error();
        current = std::move(next).value();
        input = current.view();
    }
    return current;
}

}  // namespace httpserver
