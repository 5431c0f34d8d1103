/*
 * Hashes passwords and checks them against stored texts, through the blocking calls and through
 * the forms that run on a worker pool. The blocking calls are tested first for length limits,
 * salts and malformed stored texts; the pooled test then expects the same results and error
 * messages from both forms. Pooled calls return coroutines, which runOnLoop drives to the end so
 * that a test can treat them as plain calls. systemCrypt goes straight to crypt_r, which gives the
 * tests a second opinion that does not pass through the auth code.
 */
#include "auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/worker_pool.h"

namespace {

// The order matters as well as the set: a character's index is the 6-bit value it stands for,
// which the respelled salt below relies on.
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Runs the system's crypt_r directly, to build stored texts of other schemes and to see what a
// setting really costs.
std::string systemCrypt(const std::string& phrase, const std::string& setting) {
    // make_unique zeroes the structure, as crypt_r needs before its first use. The result may
    // point into it, so the text is copied out before the structure is freed. A null result
    // becomes an empty string.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
    return out == nullptr ? std::string() : std::string(out);
}

// Runs one coroutine on a loop of its own until it is over, and returns its result.
template <class T>
T runOnLoop(asio::awaitable<T> op) {
    // The optional lets T be a type without a default constructor. The lambda captures nothing and
    // takes all it needs as parameters, because these live in the coroutine's own frame while
    // captures would stay in the lambda object.
    asio::io_context loop;
    std::optional<T> out;
    auto keep = [](asio::awaitable<T> inner, std::optional<T>& to) -> asio::awaitable<void> {
        to.emplace(co_await std::move(inner));
    };
    // Rethrowing here sends the coroutine's exception out of loop.run() and into the test. If it
    // were dropped, out would still be empty when it is dereferenced below.
    asio::co_spawn(loop, keep(std::move(op), out), [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
    });
    loop.run();
    return std::move(*out);
}

// Checks the layout of 60 characters: 7 for version and cost, 22 of salt, 31 of hash. ASSERT_EQ
// needs a function that returns void, and it leaves only this helper, so the calling test goes on
// after a failure.
void expectBcryptForm(const std::string& hash) {
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(hash.find_first_not_of(kBcryptAlphabet, 7), std::string::npos) << hash;
}

TEST(PasswordTest, HashAcceptsUpTo72BytesAndRefusesLonger) {
    struct Case {
        std::string name;
        std::string password;
        bool ok;
    };
    // The limit counts bytes, not characters. Each of these syllables takes 3 bytes in UTF-8, so
    // 24 of them make exactly 72 and one more makes 75.
    std::string hangul;
    for (int i = 0; i < 24; ++i) hangul += "가";
    const Case cases[] = {
        {"empty", "", true},
        {"71 bytes", std::string(71, 'x'), true},
        {"72 bytes", std::string(72, 'x'), true},
        {"72 bytes of Korean", hangul, true},
        {"73 bytes", std::string(73, 'x'), false},
        {"75 bytes of Korean", hangul + "나", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hash = auth::HashPassword(c.password);
        ASSERT_EQ(hash.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(hash.error().message, "bcrypt: password length exceeds 72 bytes");
            continue;
        }
        expectBcryptForm(*hash);
        EXPECT_TRUE(auth::ComparePassword(*hash, c.password));
    }
}

TEST(PasswordTest, EachHashHasItsOwnSalt) {
    auto first = auth::HashPassword("same password");
    auto second = auth::HashPassword("same password");
    ASSERT_TRUE(first.ok() && second.ok());
    // Characters 7 to 28 are the salt. Comparing them alone shows that the salts differ, not just
    // the hashes.
    EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
    EXPECT_TRUE(auth::ComparePassword(*second, "same password"));
}

TEST(PasswordTest, HashRefusesNulByte) {
    // The explicit length keeps the NUL and what follows it. Built from the literal alone, the
    // string would stop at "abc" and be accepted.
    auto hash = auth::HashPassword(std::string("abc\0def", 7));
    ASSERT_FALSE(hash.ok());
    EXPECT_NE(hash.error().message.find("NUL"), std::string::npos);
}

TEST(PasswordTest, CompareUsesOnlyTheFirst72Bytes) {
    // The odd byte is the 72nd, the last one that counts, so a comparison that stopped a byte
    // early would wrongly accept the "last byte changed" case.
    const std::string stored_password = std::string(71, 'p') + "q";
    auto hash = auth::HashPassword(stored_password);
    ASSERT_TRUE(hash.ok());
    // Same salt, a last salt character that differs only in bits bcrypt does not use.
    std::string respelled = *hash;
    // Character 28 is the last of the salt. Its 22 characters carry 132 bits for a salt of 128, so
    // the low four bits of the last one are spare. XOR with 0x0F flips just those and stays within
    // the 64 entries: 'O' at index 16 becomes 'd' at 31.
    auto index = kBcryptAlphabet.find(respelled[28]);
    respelled[28] = kBcryptAlphabet[index ^ 0x0F];
    struct Case {
        std::string name;
        std::string stored;
        std::string given;
        bool match;
    };
    const Case cases[] = {
        {"exact", *hash, stored_password, true},
        {"longer with the same 72 bytes", *hash, stored_password + "anything after", true},
        {"first 71 bytes only", *hash, stored_password.substr(0, 71), false},
        {"last byte changed", *hash, std::string(71, 'p') + "r", false},
        {"empty", *hash, "", false},
        {"NUL inside the first 72 bytes", *hash, std::string("ppp\0", 4) + stored_password, false},
        {"salt spelled with unused bits set", respelled, stored_password, true},
        {"same hash under $2b$", "$2b$" + hash->substr(4), stored_password, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::ComparePassword(c.stored, c.given), c.match);
    }
}

TEST(PasswordTest, StoredTextThatIsNotBcryptNeverMatches) {
    const std::string password = "hunter2";
    auto hash = auth::HashPassword(password);
    ASSERT_TRUE(hash.ok());
    // crypt_r would happily verify these other schemes; a login must not.
    const std::string md5 = systemCrypt(password, "$1$saltsalt$");
    const std::string sha512 = systemCrypt(password, "$6$saltsalt$");
    // An empty result would only repeat the empty case below, and the test would pass without
    // having tried the other scheme.
    ASSERT_FALSE(md5.empty());
    ASSERT_FALSE(sha512.empty());
    // The texts made from the real hash each break one thing: a character short, a character long,
    // a cost above bcrypt's 31, a cost below its 4, an unknown version letter, and a character
    // outside the alphabet.
    const std::string cases[] = {
        "",
        password,
        md5,
        sha512,
        hash->substr(0, 59),
        *hash + ".",
        "$2a$99$" + hash->substr(7),
        "$2a$03$" + hash->substr(7),
        "$2z$10$" + hash->substr(7),
        hash->substr(0, 40) + "!" + hash->substr(41),
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(auth::ComparePassword(stored, password));
    }
}

TEST(PasswordTest, PooledFormsAgreeWithTheBlockingOnes) {
    common::WorkerPool pool(2);
    const std::string password = "correct horse";
    // Each text is gone before the work starts: the pooled forms must have taken copies.
    auto pooled_hash = runOnLoop([&] {
        std::string given = password;
        return auth::HashPassword(pool, given);
    }());
    ASSERT_TRUE(pooled_hash.ok()) << pooled_hash.error().message;
    expectBcryptForm(*pooled_hash);
    auto blocking_hash = auth::HashPassword(password);
    ASSERT_TRUE(blocking_hash.ok());

    struct Case {
        std::string name;
        std::string stored;
        std::string given;
        bool match;
    };
    // Hashes from either form go through both ways of comparing, so a text stored by one must be
    // readable by the other.
    const Case cases[] = {
        {"pooled hash, right password", *pooled_hash, password, true},
        {"pooled hash, wrong password", *pooled_hash, "correct horsf", false},
        {"blocking hash, right password", *blocking_hash, password, true},
        {"blocking hash, wrong password", *blocking_hash, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::ComparePassword(c.stored, c.given), c.match);
        // The inner lambda returns before runOnLoop starts the coroutine, so both local strings
        // are already destroyed when the comparison runs.
        bool pooled = runOnLoop([&] {
            std::string stored = c.stored, given = c.given;
            return auth::ComparePassword(pool, stored, given);
        }());
        EXPECT_EQ(pooled, c.match);
    }

    // One input for each reason to refuse: too long, and a NUL inside. The messages are compared
    // with each other, so the wording may change as long as both forms change together.
    for (const std::string& refused : {std::string(73, 'x'), std::string("a\0b", 3)}) {
        SCOPED_TRACE(refused.size());
        auto pooled = runOnLoop(auth::HashPassword(pool, refused));
        auto blocking = auth::HashPassword(refused);
        ASSERT_FALSE(pooled.ok());
        ASSERT_FALSE(blocking.ok());
        EXPECT_EQ(pooled.error().message, blocking.error().message);
    }
}

TEST(PasswordTest, DummyHashCostsOneFullComparison) {
    const std::string dummy(auth::DummyPasswordHash());
    expectBcryptForm(dummy);
    // crypt_r recomputes it at the stored cost: the result keeps salt and cost, so a comparison
    // against it does the full work instead of failing fast on a malformed text.
    const std::string again = systemCrypt("guess", dummy);
    ASSERT_EQ(again.size(), 60u);
    // The first 29 characters are version, cost and salt; the 31 after them depend on the phrase.
    EXPECT_EQ(again.substr(0, 29), dummy.substr(0, 29));
    EXPECT_FALSE(auth::ComparePassword(dummy, "guess"));
}

}  // namespace
