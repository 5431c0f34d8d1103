#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_client.h"

namespace auth {

// How many failed logins are let through before further attempts are turned away; a count of 0
// turns its limit off. Windows are fixed: they start with the first failure they count.
struct AttemptSettings {
    std::int64_t address_failures = 20;  // from one client address, whatever the names
    std::chrono::seconds address_window{60};
    std::int64_t name_failures = 10;  // on one account name, from all addresses together
    std::chrono::seconds name_window{900};
    // How long an address that logged in to an account stays exempt from that name's limit.
    std::chrono::seconds known_for{30 * 24 * 3600};
};

enum class Limit { kNone, kAddress, kName };

struct Verdict {
    Limit limit = Limit::kNone;
    std::chrono::seconds retry_after{0};  // until the window that refused ends, at least 1 s
    bool counted = false;                 // admitted and already counted as a failure
};

// Failed logins counted in Redis, so that every copy of the server shares them. An attempt is
// counted as a failure when it is admitted, in the same step as the check, so that concurrent
// attempts cannot all slip under a limit; a right password then takes its address's failures for
// that name back. An address that logged in to a name is remembered: strangers who exhaust the
// name's limit do not lock its owner out, and its own attempts are counted only once they fail,
// so that many logins at once from it (a busy client, a shared address) are not held by each
// other. Unknown names are counted like known ones.
class AttemptLimits final {
public:
    explicit AttemptLimits(AttemptSettings settings) : settings_(settings) {}

    bool enabled() const { return settings_.address_failures > 0 || settings_.name_failures > 0; }

    // Whether the attempt may go on to the password check; an empty address (one the server
    // could not read) is held by the name's limit only.
    asio::awaitable<common::Result<Verdict>> Admit(database::RedisClient& redis,
                                                   std::string_view address,
                                                   std::string_view name) const;
    // The password was wrong on an attempt that Admit let through uncounted.
    asio::awaitable<common::Status> Failed(database::RedisClient& redis,
                                           std::string_view address,
                                           std::string_view name) const;
    // The password was right: forgets this address's failures on the name and remembers the
    // address as the name's own.
    asio::awaitable<common::Status> Succeeded(database::RedisClient& redis,
                                              std::string_view address,
                                              std::string_view name) const;

private:
    asio::awaitable<common::Result<database::RespValue>> count(database::RedisClient& redis,
                                                               std::string_view script,
                                                               std::string_view address,
                                                               std::string_view name) const;

    AttemptSettings settings_;
};

}  // namespace auth
