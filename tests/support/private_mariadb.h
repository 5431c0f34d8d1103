#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/services.h"

namespace testsupport {

// A MariaDB of one test's own, with root and no password, which the test may freeze, thaw or
// kill without disturbing the shared server of the test run. Check up() before use.
class PrivateMariaDB final {
public:
    // extra: more server options, such as "--max-connections=20".
    explicit PrivateMariaDB(const std::vector<std::string>& extra = {})
        : server_("mariadb", extra) {}

    bool up() const { return server_.up(); }
    pid_t pid() const { return server_.pid(); }
    std::uint16_t port() const { return server_.port(); }
    // Stops the server (SIGSTOP) and waits until it shows as stopped, since the signal takes
    // effect a moment after it is sent; false if it never did.
    bool Freeze() const;
    void Thaw() const;
    // Runs SQL as root through the mariadb client; its tab-separated output.
    std::string Sql(const std::string& sql) const;

private:
    PrivateService server_;
};

}  // namespace testsupport
