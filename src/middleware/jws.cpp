#include "middleware/jws.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

namespace middleware {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kDecode = makeDecodeTable();

const EVP_MD* digestOf(HmacHash hash) {
    switch (hash) {
        case HmacHash::kSha256:
            return EVP_sha256();
        case HmacHash::kSha384:
            return EVP_sha384();
        case HmacHash::kSha512:
            return EVP_sha512();
    }
    return nullptr;
}

}  // namespace

void AppendBase64Url(std::string& out, std::string_view bytes) {
    auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    out.reserve(out.size() + (bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
}

// The unused low bits of a final character are not checked (RFC 4648 section 3.5 leaves that to
// the decoder), so a part may have more than one spelling; the guard's session check compares the
// token text byte for byte, which closes that door.
std::optional<std::string> DecodeBase64Url(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v == kInvalid) return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

common::Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    // A valid pointer even for an empty key: some OpenSSL versions take a null key as "keep the
    // previous one".
    static constexpr unsigned char kEmpty = 0;
    const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    if (HMAC(digestOf(hash), key_ptr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(),
             &md_len) == nullptr) {
        return common::MakeError("hmac failed");
    }
    return std::string(reinterpret_cast<const char*>(md.data()), md_len);
}

}  // namespace middleware
