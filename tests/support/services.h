#pragma once

#include <map>
#include <string>

namespace testsupport {

// The settings that point at the private MariaDB and Redis of the test run (DB_HOST, DB_PORT,
// DB_USER, DB_PASSWORD, DB_NAME, REDIS_ADDR, MYSQL_SOCKET). Fails the test when they are absent.
const std::map<std::string, std::string>& ServicesEnv();

// The project's source folder, for tests that need its scripts.
std::string SourceDir();

}  // namespace testsupport
