/*
 * Maps the arguments to one Command and builds the texts that go with them. Nothing here prints or
 * exits: the caller acts on the command and chooses the stream.
 */
#include "ops/command_line.h"

#include <string_view>

#include "ops/embedded.h"

namespace ops {

// The size tests come first, so args[1] is read only when it exists; an empty span, without even a
// program name, serves too. Options do not combine: "--help --version" has size 3 and is kUnknown.
// Names must match in full, so "--version=1" is kUnknown as well.
Command ParseCommandLine(std::span<char* const> args) {
    if (args.size() <= 1) return Command::kServe;
    if (args.size() > 2) return Command::kUnknown;
    const std::string_view arg = args[1];
    if (arg == "--version") return Command::kVersion;
    if (arg == "--help" || arg == "-h") return Command::kHelp;
    if (arg == "--check-config") return Command::kCheckConfig;
    return Command::kUnknown;
}

// The views are turned into strings because a string literal and a string_view cannot be joined
// with +.
std::string VersionText() {
    return "quarn-api " + std::string(BuildVersion()) + " (commit " + std::string(BuildCommit()) +
           ")\n";
}

// Also the first line of HelpText, so a new option is added here once for both.
std::string UsageText() { return "usage: quarn-api [--version | --help | --check-config]\n"; }

// The defaults below are plain text, not read from the configuration, so a changed default must be
// changed here too.
std::string HelpText() {
    return UsageText() +
           "\n"
           "Serves the API until SIGTERM or SIGINT, then stops gracefully; SIGHUP is ignored.\n"
           "Settings come from the environment, then from ./.env for those left unset.\n"
           "\n"
           "  --version       print the name and version, and exit\n"
           "  --help          print this text, and exit\n"
           "  --check-config  judge the settings and try MySQL and Redis as a start would,\n"
           "                  changing nothing; exit 0 when a start would succeed, 1 otherwise\n"
           "\n"
           "Settings (default):\n"
           "  APP_HOST (every interface)  APP_PORT (8080)  METRICS_ADDR (none)\n"
           "  DB_HOST (localhost)  DB_PORT (3306)  DB_USER (root)  DB_PASSWORD (empty)\n"
           "  DB_NAME (quarn)  DB_MAX_CONNS (4 per usable processor)\n"
           "  REDIS_ADDR (localhost:6379)  REDIS_PASSWORD (empty)\n"
           "  REDIS_SENTINELS (none)  REDIS_MASTER_NAME  REDIS_SENTINEL_PASSWORD\n"
           "  JWT_SECRET (required, 32 bytes or more)  JWT_EXPIRY_HOURS (24)\n"
           "  ADMIN_USERNAME (admin)  ADMIN_PASSWORD (required)\n"
           "  CORS_ALLOWED_ORIGIN (https://quarn.example)\n"
           "  HTTP_READ_TIMEOUT (60)  HTTP_WRITE_TIMEOUT (60)  SHUTDOWN_TIMEOUT (15), in seconds\n"
           "  WORKER_THREADS (one event loop per usable processor)\n"
           "  LOG_FORMAT (text, or json)  REQUEST_LOG (all, errors or off)\n"
           "\n"
           "See quarn-api(8) for each setting in full.\n";
}

}  // namespace ops
