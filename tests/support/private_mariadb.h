#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// A MariaDB of one test's own, with root and no password, which the test may freeze, thaw or
// kill without disturbing the shared server of the test run. Check up() before use.
class PrivateMariaDB final {
public:
    // extra: more server options, such as "--max-connections=20".
    explicit PrivateMariaDB(const std::vector<std::string>& extra = {});
    ~PrivateMariaDB();
    PrivateMariaDB(const PrivateMariaDB&) = delete;
    PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

    bool up() const { return server_ != nullptr; }
    pid_t pid() const { return server_->pid(); }
    std::uint16_t port() const { return port_; }
    // Stops the server (SIGSTOP) and waits until it shows as stopped, since the signal takes
    // effect a moment after it is sent; false if it never did.
    bool Freeze() const;
    void Thaw() const;
    // Runs SQL as root through the mariadb client; its tab-separated output.
    std::string Sql(const std::string& sql) const;

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> server_;
};

}  // namespace testsupport
