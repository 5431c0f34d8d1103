/*
 * Loads the settings of the test services from a file once per process and gives out the source
 * folder set at build time.
 */
#include "support/services.h"

#include <gtest/gtest.h>

#include <fstream>

namespace testsupport {

const std::map<std::string, std::string>& ServicesEnv() {
    static const std::map<std::string, std::string> env = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(std::string(QUARN_TEST_SERVICES_DIR) + "/env");
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=', so A=b=c gives A the value b=c.
            auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }();
    // Checked outside the static initialiser, so each call fails its test, not just the first.
    if (env.empty()) {
        ADD_FAILURE() << "no test services: run through ctest, which starts them, or run "
                         "scripts/services start "
                      << QUARN_TEST_SERVICES_DIR;
    }
    return env;
}

std::string SourceDir() { return QUARN_SOURCE_DIR; }

}  // namespace testsupport
