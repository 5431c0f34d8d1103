/*
 * Compresses a whole string in one call, so that a test can build the body its content coding
 * names. The three zlib forms share Deflate and differ only in the wrapper chosen by the window
 * bits. Both encoders reserve the worst-case size, shrink the result to the bytes written and
 * throw on failure.
 */
#pragma once

// Encoders for building compressed request bodies in tests.

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace bodytest {

// window_bits as for deflateInit2: 16 + 15 gzip, 15 zlib, -15 raw deflate.
inline std::string Deflate(std::string_view data, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // The bound depends on the settings above, so it is asked for after the init; it leaves room
    // for one Z_FINISH call to complete.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd, so that throwing does not leak the stream's state.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

inline std::string Gzip(std::string_view data) { return Deflate(data, 16 + 15); }
inline std::string Zlib(std::string_view data) { return Deflate(data, 15); }
inline std::string RawDeflate(std::string_view data) { return Deflate(data, -15); }

inline std::string Brotli(std::string_view data, int quality = 5) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli");
    }
    out.resize(size);
    return out;
}

}  // namespace bodytest
