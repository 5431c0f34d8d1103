#include "database/redis/sentinel.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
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

// Between two rounds of Sentinels that would not take the subscription.
constexpr std::chrono::milliseconds kWatchPause{1000};

constexpr std::string_view kSwitchChannel = "+switch-master";

// How long a subscription may stay quiet before the Sentinel is asked whether it is still there.
// A notice that comes meanwhile waits for the next look, at most this long.
constexpr std::chrono::milliseconds kQuietLimit{250};

bool isMessage(const RespValue& reply) {
    return (reply.type == RespType::kArray || reply.type == RespType::kPush) &&
           !reply.elements.empty() && reply.elements[0].str == "message";
}

asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> dialSentinel(
    const std::string& addr, const RedisOptions& options) {
    auto where = SplitHostPort(addr);
    if (!where.ok()) co_return std::move(where).error();
    co_return co_await RedisConn::Dial(*where, options.connect_timeout, options.read_timeout,
                                       options.write_timeout);
}

// What the Sentinel at `addr` names the primary, within the connection's time limits.
asio::awaitable<common::Result<HostPort>> askSentinel(const std::string& addr,
                                                      const RedisOptions& options) {
    auto conn = co_await dialSentinel(addr, options);
    if (!conn.ok()) co_return std::move(conn).error();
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
    if (!st.ok()) co_return std::move(st).error();
    co_return question.Primary();
}

// Whether the watch has been told to stop. Checked before every wait that only a stop would
// end: a stop that came while no operation was pending cancels nothing by itself.
asio::awaitable<bool> stopped() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Subscribes on the Sentinel at `addr` and takes its notices until the connection fails or the
// watch stops; the error says why it ended.
asio::awaitable<common::Status> listen(RedisTarget& target, const std::string& addr) {
    const RedisOptions& options = target.options();
    auto conn = co_await dialSentinel(addr, options);
    if (!conn.ok()) co_return std::move(conn).error();
    std::string command;
    int replies = 1;
    if (!options.sentinel_password.empty()) {
        AppendCommand(command, {"auth", options.sentinel_password});
        replies = 2;
    }
    AppendCommand(command, {"subscribe", kSwitchChannel});
    if (auto st = co_await (*conn)->Send(command); !st.ok()) co_return st;
    for (; replies > 0; --replies) {
        auto reply = co_await (*conn)->Read();
        if (!reply.ok()) co_return std::move(reply).error();
        if (reply->type == RespType::kError) co_return common::MakeError(reply->str);
    }
    // A failover before the subscription took hold sent its notice to nobody, so the primary
    // is asked for once it has: any later switch then comes as a notice.
    if (auto primary = co_await askSentinel(addr, options); primary.ok()) {
        target.Switch(std::move(*primary));
    }
    // A Sentinel says nothing between notices, and neither does one behind a link that drops
    // every packet: the keep-alive probes would notice after half a minute, and a notice sent
    // meanwhile would arrive only once the link heals, after a copy had gone on using the old
    // primary, which still takes writes until the Sentinels demote it. So a quiet subscription
    // is pinged, and one whose answer does not come within the read time-out is left for the
    // next Sentinel, which is then asked for the primary.
    std::string ping;
    AppendCommand(ping, {"ping"});
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    for (;;) {
        if (co_await stopped()) co_return common::Ok();
        quiet.expires_after(kQuietLimit);
        std::error_code ec;
        co_await quiet.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (co_await stopped()) co_return common::Ok();
        if (auto st = co_await (*conn)->Send(ping); !st.ok()) co_return st;
        // Notices that came in the meantime are read first; the answer to the ping ends the look.
        for (;;) {
            auto message = co_await (*conn)->Read();
            if (!message.ok()) co_return std::move(message).error();
            if (message->type == RespType::kError) co_return common::MakeError(message->str);
            if (auto primary = SwitchedPrimary(*message, options.master_name)) {
                target.Switch(std::move(*primary));
            } else if (!isMessage(*message)) {
                break;
            }
        }
    }
}

// The coroutine holds `target` and `stop` itself, so it may outlive the watch that started it.
asio::awaitable<void> watch(std::shared_ptr<RedisTarget> target,
                            std::shared_ptr<asio::cancellation_signal> stop) {
    (void)stop;
    // A stop ends every wait as a failure, which the checks below turn into the end.
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::vector<std::string>& sentinels = target->options().sentinels;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t i = 0; !sentinels.empty(); i = (i + 1) % sentinels.size()) {
        (void)co_await listen(*target, sentinels[i]);
        // The next Sentinel is tried at once: while none listens, a failover goes unnoticed.
        // Only a round of them all that failed waits.
        if (co_await stopped()) co_return;
        if (i + 1 != sentinels.size()) continue;
        pause.expires_after(kWatchPause);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (co_await stopped()) co_return;
    }
}

}  // namespace

// Both commands go into one buffer and thus out in one send, so the reply count must grow with the
// AUTH. The options are kept by reference and must outlive the question.
SentinelQuestion::SentinelQuestion(const RedisOptions& options) : options_(options) {
    if (!options_.sentinel_password.empty()) {
        AppendCommand(bytes_, {"auth", options_.sentinel_password});
        replies_ = 2;
    }
    AppendCommand(bytes_, {"sentinel", "get-master-addr-by-name", options_.master_name});
}

common::Status SentinelQuestion::Take(const RespValue& reply) {
    // Replies arrive in the order of the commands, so with a password the first answers AUTH and
    // only the second carries the address. An error at either ends the question.
    bool last = ++taken_ == replies_;
    if (reply.type == RespType::kError) return common::MakeError(reply.str);
    if (!last) return common::Ok();
    if (reply.type == RespType::kNull) {
        return common::MakeError("unknown master " + options_.master_name);
    }
    // The count is checked before the elements are indexed, and their types before their text is
    // used as host and port.
    bool pair = reply.type == RespType::kArray && reply.elements.size() == 2 &&
                reply.elements[0].type == RespType::kBulkString &&
                reply.elements[1].type == RespType::kBulkString;
    if (!pair) return common::MakeError("unexpected reply to SENTINEL get-master-addr-by-name");
    primary_ = HostPort{reply.elements[0].str, reply.elements[1].str};
    return common::Ok();
}

asio::awaitable<common::Result<HostPort>> FindPrimary(const RedisOptions& options) {
    std::string last = "none configured";
    for (const std::string& addr : options.sentinels) {
        auto primary = co_await askSentinel(addr, options);
        if (primary.ok()) co_return primary;
        last = sentinelError(addr, primary.error().message);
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
    // ROLE answers with an array whose first element is the role; a replica has another word there
    // and is turned down.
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
        // A space at position 0 adds no word, so doubled spaces are skipped. "m a 1 b 2" gives
        // five words, of which the last two, b and 2, are the new host and port. With no space
        // left, the whole rest is the last word.
        if (space != 0) words.push_back(text.substr(0, space));
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    }
    if (words.size() != 5 || words[0] != master_name) return std::nullopt;
    return HostPort{std::string(words[3]), std::string(words[4])};
}

SentinelWatch::SentinelWatch(asio::io_context& loop, std::shared_ptr<RedisTarget> target)
    : loop_(loop), stop_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(
        loop, watch(std::move(target), stop_),
        asio::bind_cancellation_slot(stop_->slot(), [](const std::exception_ptr& e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                common::LogLine(std::string("redis: the watch of the Sentinels ended: ") +
                                error.what());
            } catch (...) {
                common::LogLine("redis: the watch of the Sentinels ended");
            }
        }));
}

SentinelWatch::~SentinelWatch() { Stop(); }

void SentinelWatch::Stop() {
    asio::post(loop_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
}

}  // namespace database
