#include "token/jws.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>

namespace token {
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

const char* digestName(HmacHash hash) {
    switch (hash) {
        case HmacHash::kSha256:
            return "SHA256";
        case HmacHash::kSha384:
            return "SHA384";
        case HmacHash::kSha512:
            return "SHA512";
    }
    return "SHA256";
}

struct MacDeleter final {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// OpenSSL's one-shot HMAC() looks the algorithm up on every call, which costs more than the MAC
// of a token itself; each thread keeps one context per hash and only rekeys it.
class MacContexts final {
public:
    EVP_MAC_CTX* get(HmacHash hash) {
        auto& ctx = ctx_[static_cast<std::size_t>(hash)];
        if (ctx) return ctx.get();
        if (!mac_) mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac_) return nullptr;
        std::unique_ptr<EVP_MAC_CTX, MacDeleter> fresh(EVP_MAC_CTX_new(mac_.get()));
        if (!fresh) return nullptr;
        char* name = const_cast<char*>(digestName(hash));
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(fresh.get(), params) != 1) return nullptr;
        ctx = std::move(fresh);
        return ctx.get();
    }

private:
    std::unique_ptr<EVP_MAC, MacDeleter> mac_;
    std::array<std::unique_ptr<EVP_MAC_CTX, MacDeleter>, 3> ctx_;
};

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
    thread_local MacContexts contexts;
    EVP_MAC_CTX* ctx = contexts.get(hash);
    if (ctx == nullptr) return common::MakeError("hmac unavailable");
    // A null key would mean "keep the previous key", so an empty one still gets a real pointer.
    static constexpr unsigned char kEmpty = 0;
    const auto* key_ptr =
        key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    std::size_t md_len = 0;
    if (EVP_MAC_init(ctx, key_ptr, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1 ||
        EVP_MAC_final(ctx, md.data(), &md_len, md.size()) != 1) {
        return common::MakeError("hmac failed");
    }
    return std::string(reinterpret_cast<const char*>(md.data()), md_len);
}

}  // namespace token
