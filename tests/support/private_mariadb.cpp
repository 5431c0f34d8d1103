/*
 * Gives a test a MariaDB server in a temporary directory and controls it with signals. The
 * constructor installs a data directory, starts the server on a free port and waits until it
 * listens. If a step fails, it records a test failure and leaves server_ null, which is what up()
 * reports. Sql runs a separate client process for each call.
 */
#include "support/private_mariadb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

// The directory is named by the process id alone, so a process may hold only one of these at a
// time.
PrivateMariaDB::PrivateMariaDB(const std::vector<std::string>& extra)
    : dir_(std::filesystem::temp_directory_path() /
           ("quarn-private-mariadb-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The "normal" method lets root log in with a password, here none. Login by Unix socket
    // identity would not work for Sql, which connects over TCP.
    Process install({"/usr/bin/mariadb-install-db", "--no-defaults", "--user=root",
                     "--datadir=" + (dir_ / "data").string(),
                     "--auth-root-authentication-method=normal", "--skip-test-db"},
                    {});
    if (install.Wait(std::chrono::seconds(120)) != 0) {
        ADD_FAILURE() << "mariadb-install-db failed: " << install.Stderr();
        return;
    }
    port_ = FreePort();
    std::vector<std::string> argv{"/usr/sbin/mariadbd",
                                  "--no-defaults",
                                  "--user=root",
                                  "--datadir=" + (dir_ / "data").string(),
                                  "--port=" + std::to_string(port_),
                                  "--bind-address=127.0.0.1",
                                  "--socket=" + (dir_ / "sock").string(),
                                  "--pid-file=" + (dir_ / "pid").string(),
                                  "--skip-log-bin",
                                  "--innodb-buffer-pool-size=16M",
                                  "--character-set-server=utf8mb4",
                                  "--collation-server=utf8mb4_general_ci"};
    // Appended last, since MariaDB takes the later of two settings for the same option.
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Process>(argv, Env{});
    if (!WaitForPort(port_, std::chrono::seconds(60), server_.get())) {
        ADD_FAILURE() << "mariadbd did not start: " << server_->Stderr();
        // Comes after the message, which still needs the process's output, and makes up() false.
        server_.reset();
    }
}

PrivateMariaDB::~PrivateMariaDB() {
    if (server_) {
        server_->Signal(SIGCONT);
        server_.reset();  // SIGKILL: nothing here is worth keeping
    }
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test binary.
    std::filesystem::remove_all(dir_, ec);
}

bool PrivateMariaDB::Freeze() const {
    if (!server_ || !server_->Signal(SIGSTOP)) return false;
    // Looks up to 300 times, 10 ms apart, so it gives up after about three seconds.
    for (int i = 0; i < 300; ++i) {
        std::ifstream stat("/proc/" + std::to_string(server_->pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain one, hence the search from the end. In "1234 (mariadbd) T 1" the last
        // parenthesis is at 14 and the state at 16.
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void PrivateMariaDB::Thaw() const {
    if (server_) server_->Signal(SIGCONT);
}

std::string PrivateMariaDB::Sql(const std::string& sql) const {
    // The numeric host makes the client use TCP and the given port; with "localhost" it would try
    // a Unix socket.
    Process client({"/usr/bin/mariadb", "--no-defaults", "-uroot", "-h127.0.0.1",
                    "-P" + std::to_string(port_), "-N", "-B", "-e", sql},
                   {});
    if (client.Wait(std::chrono::seconds(30)) != 0) {
        ADD_FAILURE() << "mariadb client failed: " << client.Stderr();
    }
    return client.Stdout();
}

}  // namespace testsupport
