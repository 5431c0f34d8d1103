/*
 * Controls a private MariaDB server by signals to its process and queries it through the command
 * line client. Freeze returns only once /proc shows the stop.
 */
#include "support/private_mariadb.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/process.h"

namespace testsupport {

bool PrivateMariaDB::Freeze() const {
    pid_t pid = server_.pid();
    // 0 would stop the whole process group.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
    // At most 300 looks 10 ms apart, about three seconds.
    for (int i = 0; i < 300; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the process name, as in "1234 (mariadbd) T". The name may
        // itself hold a parenthesis, so the last one counts.
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void PrivateMariaDB::Thaw() const {
    if (pid_t pid = server_.pid(); pid > 0) ::kill(pid, SIGCONT);
}

std::string PrivateMariaDB::Sql(const std::string& sql) const {
    Process client({"/usr/bin/mariadb", "--no-defaults", "-uroot", "-h127.0.0.1",
                    "-P" + std::to_string(port()), "-N", "-B", "-e", sql},
                   {});
    if (client.Wait(std::chrono::seconds(30)) != 0) {
        // Marks the test as failed but goes on, so the caller still gets the output so far.
        ADD_FAILURE() << "mariadb client failed: " << client.Stderr();
    }
    return client.Stdout();
}

}  // namespace testsupport
