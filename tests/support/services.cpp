/*
 * Drives the scripts/services script and turns its printed text into ports and settings for tests.
 * Each script call runs as a child process with a time limit, and a failure is recorded on the
 * current test while the caller gets an empty result. A private service keeps its folder and port
 * between calls, so it can be stopped and started again in place. The shared settings are read
 * from a file once and kept for the whole run.
 */
#include "support/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>

#include "support/process.h"

namespace testsupport {

namespace {

// Zero means no usable port: "70000" parses but exceeds 65535, so it gives 0, as does text without
// leading digits.
std::uint16_t parsePort(const std::string& text) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || port == 0 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

}  // namespace

const std::map<std::string, std::string>& ServicesEnv() {
    static const std::map<std::string, std::string> env = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(std::string(QUARN_TEST_SERVICES_DIR) + "/env");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }();
    // The file is read once, but this check runs on every call, so each test that asks for absent
    // settings fails.
    if (env.empty()) {
        ADD_FAILURE() << "no test services: run through ctest, which starts them, or run "
                         "scripts/services start "
                      << QUARN_TEST_SERVICES_DIR;
    }
    return env;
}

std::string SourceDir() { return QUARN_SOURCE_DIR; }

std::optional<std::string> RunServices(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SourceDir() + "/scripts/services"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process run(argv, Env{});
    // Nonzero also covers -1, when the three minutes ran out and the script was killed.
    if (run.Wait(std::chrono::minutes(3)) != 0) {
        std::string said;
        for (const auto& a : args) said += " " + a;
        ADD_FAILURE() << "scripts/services" << said << " failed: " << run.Stderr();
        return std::nullopt;
    }
    std::string out = run.Stdout();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::uint16_t FreePort() {
    auto out = RunServices({"port"});
    return out ? parsePort(*out) : 0;
}

PrivateService::PrivateService(std::string kind, std::vector<std::string> options)
    : kind_(std::move(kind)), options_(std::move(options)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("quarn-" + kind_ + "-XXXXXX"));
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "no folder for the private " << kind_;
        return;
    }
    dir_ = tmpl;
    Start();
}

PrivateService::~PrivateService() {
    // An empty dir_ means mkdtemp failed, so nothing was started. Otherwise the daemon is killed
    // before its folder goes.
    if (dir_.empty()) return;
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool PrivateService::Start() {
    std::vector<std::string> args{"start-one", kind_, dir_.string()};
    // The first start has port_ 0 and leaves the choice to the script; after it printed 4000, say,
    // a restart passes --port 4000.
    if (port_ != 0) args.insert(args.end(), {"--port", std::to_string(port_)});
    args.insert(args.end(), options_.begin(), options_.end());
    auto out = RunServices(args);
    if (out) port_ = parsePort(*out);
    up_ = out && port_ != 0;
    return up_;
}

void PrivateService::Stop() {
    RunServices({"stop", dir_.string()});
    up_ = false;
}

void PrivateService::Kill() {
    RunServices({"kill", dir_.string()});
    up_ = false;
}

pid_t PrivateService::pid() const {
    std::ifstream in(dir_ / ((kind_ == "mariadb" ? std::string("mysql") : kind_) + ".pid"));
    pid_t pid = 0;
    in >> pid;
    // A missing or unreadable pid file leaves 0, and negative values become 0 too, since kill
    // would take them as process groups.
    return pid > 0 ? pid : 0;
}

}  // namespace testsupport
