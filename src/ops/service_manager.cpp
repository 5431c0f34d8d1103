#include "ops/service_manager.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ops {
namespace {

std::string_view envText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string_view(v) : std::string_view();
}

// Digits and nothing else; anything else is no number.
bool parseUnsigned(std::string_view text, unsigned long long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::chrono::microseconds watchdogFromEnvironment() {
    unsigned long long usec = 0;
    if (!parseUnsigned(envText("WATCHDOG_USEC"), usec) || usec == 0) return {};
    // The interval is meant for the process the manager started; a child that inherited it is
    // not watched.
    unsigned long long pid = 0;
    std::string_view for_pid = envText("WATCHDOG_PID");
    if (!for_pid.empty() && (!parseUnsigned(for_pid, pid) || pid != unsigned(::getpid())))
        return {};
    return std::chrono::microseconds(usec);
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    std::string_view path = envText("NOTIFY_SOCKET");
    if (path.empty() || path.size() >= sizeof addr_.sun_path) return;
    if (path.front() != '/' && path.front() != '@') return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
    // An abstract name starts with a NUL byte and is exactly as long as it is written.
    if (path.front() == '@') addr_.sun_path[0] = '\0';
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                       (path.front() == '/' ? 1 : 0));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) watchdog_ = watchdogFromEnvironment();
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::Send(std::string_view state) const {
    if (fd_ < 0) return;
    (void)::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
}

}  // namespace ops
