#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace auth {
namespace {

constexpr std::string_view kPrefix = "$2a$";
constexpr unsigned long kCost = 10;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashChars = 60;
constexpr std::size_t kDigestOffset = 29;  // "$2a$10$" and 22 characters of salt

// crypt_data is 32 KB: too large for the stack of every worker thread, and it holds key material
// that should not linger in freed memory.
struct CryptScratch final {
    CryptScratch() : data(std::make_unique<crypt_data>()) {}
    ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
    CryptScratch(const CryptScratch&) = delete;
    CryptScratch& operator=(const CryptScratch&) = delete;
    std::unique_ptr<crypt_data> data;
};

bool randomBytes(std::array<char, kSaltBytes>& out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

bool isBcryptAlphabet(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of salt and digest. The cost's
// range is left to crypt_r, which refuses what it cannot compute.
bool looksLikeBcrypt(std::string_view hash) {
    if (hash.size() != kHashChars || hash.substr(0, 2) != "$2" || hash[3] != '$' ||
        hash[6] != '$') {
        return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
    for (char c : hash.substr(7)) {
        if (!isBcryptAlphabet(c)) return false;
    }
    return true;
}

// crypt_r takes a C string; callers have already cut the password to what bcrypt reads.
std::string_view runCrypt(std::string_view password, const char* setting, CryptScratch& scratch) {
    std::array<char, kMaxPasswordBytes + 1> phrase{};
    password.copy(phrase.data(), kMaxPasswordBytes);
    const char* out = crypt_r(phrase.data(), setting, scratch.data.get());
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (out == nullptr || out[0] == '*') return {};
    return out;
}

// A copy of a text handed to a worker, wiped once the job is over. A moved-from copy is wiped too:
// a short string leaves its bytes behind in the inline buffer it moved out of.
class WipedCopy final {
public:
    explicit WipedCopy(std::string_view text) : text_(text) {}
    WipedCopy(WipedCopy&&) = default;
    WipedCopy& operator=(WipedCopy&&) = delete;
    WipedCopy(const WipedCopy&) = delete;
    WipedCopy& operator=(const WipedCopy&) = delete;
    ~WipedCopy() { OPENSSL_cleanse(text_.data(), text_.capacity()); }

    std::string_view view() const { return text_; }

private:
    std::string text_;
};

}  // namespace

common::Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) {
        return common::MakeError("bcrypt: password length exceeds 72 bytes");
    }
    if (password.find('\0') != std::string_view::npos) {
        return common::MakeError("bcrypt: password contains a NUL byte");
    }
    // crypt_gensalt_rn encodes exactly the bytes it is given; passing none would let it pick its
    // own source, so the salt is drawn here where a failure can be reported.
    std::array<char, kSaltBytes> salt{};
    if (!randomBytes(salt)) return common::MakeError("bcrypt: random source failed");
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn(kPrefix.data(), kCost, salt.data(), static_cast<int>(salt.size()),
                         setting.data(), static_cast<int>(setting.size())) == nullptr) {
        return common::MakeError("bcrypt: cannot build the salt");
    }
    CryptScratch scratch;
    std::string_view hash = runCrypt(password, setting.data(), scratch);
    if (hash.size() != kHashChars) return common::MakeError("bcrypt: hashing failed");
    return std::string(hash);
}

bool ComparePassword(std::string_view hash, std::string_view password) {
    if (!looksLikeBcrypt(hash)) return false;
    password = password.substr(0, std::min(password.size(), kMaxPasswordBytes));
    // No hash of ours holds a NUL; a C-string hasher would see only the part before it.
    if (password.find('\0') != std::string_view::npos) return false;
    std::string setting(hash);
    CryptScratch scratch;
    std::string_view computed = runCrypt(password, setting.c_str(), scratch);
    if (computed.size() != kHashChars) return false;
    // Only the digest is compared: crypt_r writes the salt back in canonical form, which may
    // differ from the stored one in the unused bits of its last character.
    return CRYPTO_memcmp(computed.data() + kDigestOffset, hash.data() + kDigestOffset,
                         kHashChars - kDigestOffset) == 0;
}

asio::awaitable<common::Result<std::string>> HashPassword(common::WorkerPool& pool,
                                                          std::string_view password) {
    return pool.Run([password = WipedCopy(password)] { return HashPassword(password.view()); });
}

asio::awaitable<bool> ComparePassword(common::WorkerPool& pool,
                                      std::string_view hash,
                                      std::string_view password) {
    return pool.Run([hash = std::string(hash), password = WipedCopy(password)] {
        return ComparePassword(hash, password.view());
    });
}

std::string_view DummyPasswordHash() {
    // Made once from 24 random bytes that were then thrown away.
    return "$2a$10$0cEUW5Y6h9S9yztM8t6o9e432ZMCFqjtghoW8HqAAINm1eStA9fAu";
}

}  // namespace auth
