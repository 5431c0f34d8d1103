#include "database/redis/sentinel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/keep_alive.h"
#include "common/log.h"
#include "database/redis/async_conn.h"
#include "database/redis/redis_conn.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"

namespace database {

namespace {

std::string noneNamed(const RedisOptions& options, std::string_view last) {
    return "redis: no Sentinel named the primary of " + options.master_name + ": " +
           std::string(last);
}

std::string sentinelError(std::string_view addr, std::string_view text) {
    return "sentinel " + std::string(addr) + ": " + std::string(text);
}

// Between two Sentinels that would not take the subscription.
constexpr std::chrono::milliseconds kWatchPause{1000};

constexpr std::string_view kSwitchChannel = "+switch-master";

}  // namespace

SentinelQuestion::SentinelQuestion(const RedisOptions& options) : options_(options) {
    if (!options_.sentinel_password.empty()) {
        AppendCommand(bytes_, {"auth", options_.sentinel_password});
        replies_ = 2;
    }
    AppendCommand(bytes_, {"sentinel", "get-master-addr-by-name", options_.master_name});
}

common::Status SentinelQuestion::Take(const RespValue& reply) {
    bool last = ++taken_ == replies_;
    if (reply.type == RespType::kError) return common::MakeError(reply.str);
    if (!last) return common::Ok();
    if (reply.type == RespType::kNull) {
        return common::MakeError("unknown master " + options_.master_name);
    }
    bool pair = reply.type == RespType::kArray && reply.elements.size() == 2 &&
                reply.elements[0].type == RespType::kBulkString &&
                reply.elements[1].type == RespType::kBulkString;
    if (!pair) return common::MakeError("unexpected reply to SENTINEL get-master-addr-by-name");
    primary_ = HostPort{reply.elements[0].str, reply.elements[1].str};
    return common::Ok();
}

namespace {

// What the Sentinel at `addr` names the primary, within the connection's time limits.
common::Result<HostPort> AskSentinel(const std::string& addr, const RedisOptions& options) {
    auto where = SplitHostPort(addr);
    if (!where.ok()) return std::move(where).error();
    auto conn = RedisConn::Dial(*where, options.connect_timeout, options.read_timeout,
                                options.write_timeout);
    if (!conn.ok()) return std::move(conn).error();
    SentinelQuestion question(options);
    common::Status st = (*conn)->Send(question.Bytes());
    for (int n = question.Replies(); st.ok() && n > 0; --n) {
        auto reply = (*conn)->Read();
        st = reply.ok() ? question.Take(*reply) : common::Status(std::move(reply).error());
    }
    if (!st.ok()) return std::move(st).error();
    return question.Primary();
}

}  // namespace

common::Result<HostPort> FindPrimary(const RedisOptions& options) {
    std::string last = "none configured";
    for (const std::string& addr : options.sentinels) {
        auto primary = AskSentinel(addr, options);
        if (primary.ok()) return primary;
        last = sentinelError(addr, primary.error().message);
    }
    return common::MakeError(noneNamed(options, last));
}

asio::awaitable<common::Result<HostPort>> FindPrimaryAsync(const RedisOptions& options) {
    std::string last = "none configured";
    for (const std::string& addr : options.sentinels) {
        auto where = SplitHostPort(addr);
        if (!where.ok()) {
            last = sentinelError(addr, where.error().message);
            continue;
        }
        auto conn = co_await AsyncRedisConn::Dial(*where, options.connect_timeout,
                                                  options.read_timeout, options.write_timeout);
        if (!conn.ok()) {
            last = sentinelError(addr, conn.error().message);
            continue;
        }
        SentinelQuestion question(options);
        common::Status st = co_await (*conn)->Send(question.Bytes());
        for (int n = question.Replies(); st.ok() && n > 0; --n) {
            auto reply = co_await (*conn)->Read();
            if (reply.ok()) {
                st = question.Take(*reply);
            } else {
                st = std::move(reply).error();
            }
        }
        if (st.ok()) co_return question.Primary();
        last = sentinelError(addr, st.error().message);
    }
    co_return common::MakeError(noneNamed(options, last));
}

std::string RoleCommand() {
    std::string command;
    AppendCommand(command, {"role"});
    return command;
}

common::Status CheckRole(const RespValue& reply, const HostPort& where) {
    if (reply.type == RespType::kError) return common::MakeError("redis: ROLE: " + reply.str);
    bool primary = reply.type == RespType::kArray && !reply.elements.empty() &&
                   reply.elements[0].str == "master";
    if (primary) return common::Ok();
    return common::MakeError("redis: " + where.host + ":" + where.port + " is not a primary");
}

std::optional<HostPort> SwitchedPrimary(const RespValue& message, std::string_view master_name) {
    // ["message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"]
    bool notice = message.type == RespType::kArray || message.type == RespType::kPush;
    if (!notice || message.elements.size() != 3 || message.elements[0].str != "message" ||
        message.elements[1].str != kSwitchChannel) {
        return std::nullopt;
    }
    std::vector<std::string_view> words;
    std::string_view text = message.elements[2].str;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        if (space != 0) words.push_back(text.substr(0, space));
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    }
    if (words.size() != 5 || words[0] != master_name) return std::nullopt;
    return HostPort{std::string(words[3]), std::string(words[4])};
}

SentinelWatch::SentinelWatch(RedisTarget& target) : target_(target) {
    if (::pipe2(stop_fds_, O_CLOEXEC) != 0) {
        common::LogLine("redis: no watch of the Sentinels: " + std::string(std::strerror(errno)));
        return;
    }
    thread_ = std::thread([this] { run(); });
}

SentinelWatch::~SentinelWatch() {
    if (thread_.joinable()) {
        char byte = 0;
        while (::write(stop_fds_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : stop_fds_) {
        if (fd >= 0) ::close(fd);
    }
}

bool SentinelWatch::stopping(std::chrono::milliseconds pause) {
    pollfd p{stop_fds_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
}

void SentinelWatch::run() {
    const std::vector<std::string>& sentinels = target_.options().sentinels;
    for (std::size_t i = 0;; i = (i + 1) % sentinels.size()) {
        (void)listen(sentinels[i]);
        // The next Sentinel is tried at once: while none listens, a failover goes unnoticed.
        // Only a round of them all that failed waits.
        bool round_done = i + 1 == sentinels.size();
        if (stopping(round_done ? kWatchPause : std::chrono::milliseconds(0))) return;
    }
}

common::Status SentinelWatch::listen(const std::string& addr) {
    const RedisOptions& options = target_.options();
    auto where = SplitHostPort(addr);
    if (!where.ok()) return std::move(where).error();
    auto conn = RedisConn::Dial(*where, options.connect_timeout, options.read_timeout,
                                options.write_timeout);
    if (!conn.ok()) return std::move(conn).error();
    // A Sentinel says nothing between notices, so one that vanished shows only through the
    // probes; the next one is tried then.
    common::ProbeIdlePeer((*conn)->NativeHandle());
    std::string command;
    int replies = 1;
    if (!options.sentinel_password.empty()) {
        AppendCommand(command, {"auth", options.sentinel_password});
        replies = 2;
    }
    AppendCommand(command, {"subscribe", kSwitchChannel});
    if (auto st = (*conn)->Send(command); !st.ok()) return st;
    for (; replies > 0; --replies) {
        auto reply = (*conn)->Read();
        if (!reply.ok()) return std::move(reply).error();
        if (reply->type == RespType::kError) return common::MakeError(reply->str);
    }
    // A failover before the subscription took hold sent its notice to nobody, so the primary
    // is asked for once it has: any later switch then comes as a notice.
    if (auto primary = AskSentinel(addr, options); primary.ok()) {
        target_.Switch(std::move(*primary));
    }
    for (;;) {
        // A notice may come at any time, so the wait is for the stop or for the first byte; the
        // rest of the message then comes within the read time-out. One already read along with
        // the last is taken without waiting.
        pollfd p[2] = {{stop_fds_[0], POLLIN, 0}, {(*conn)->NativeHandle(), POLLIN, 0}};
        if (::poll(p, 2, (*conn)->Holding() ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            return common::MakeError(std::strerror(errno));
        }
        if (p[0].revents != 0) return common::Ok();
        auto message = (*conn)->Read();
        if (!message.ok()) return std::move(message).error();
        if (message->type == RespType::kError) return common::MakeError(message->str);
        if (auto primary = SwitchedPrimary(*message, options.master_name)) {
            target_.Switch(std::move(*primary));
        }
    }
}

}  // namespace database
