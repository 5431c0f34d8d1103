#include "database/redis/greeting.h"

#include <string_view>

#include "database/redis/redis_target.h"

namespace database {

namespace {

// How this client introduces itself to the server (CLIENT SETINFO).
constexpr std::string_view kLibName = "quarn-api";
constexpr std::string_view kLibVersion = "0.1.0";

}  // namespace

Greeting::Greeting(RedisTarget& target) : target_(target) {
    const std::string& password = target_.options().password;
    if (password.empty()) {
        AppendCommand(bytes_, {"hello", "3"});
    } else {
        AppendCommand(bytes_, {"hello", "3", "auth", "default", password});
    }
}

void Greeting::introduce() {
    // Error replies here change nothing but the notifications flag, so all of it goes out in
    // one write.
    step_ = Step::kIntroduce;
    bytes_.clear();
    maint_ = target_.maint_notifications().load(std::memory_order_relaxed);
    if (maint_) {
        AppendCommand(bytes_, {"client", "maint_notifications", "on", "moving-endpoint-type",
                               target_.endpoint_kind()});
    }
    AppendCommand(bytes_, {"client", "setinfo", "lib-name", kLibName});
    AppendCommand(bytes_, {"client", "setinfo", "lib-ver", kLibVersion});
    replies_ = maint_ ? 3 : 2;
    taken_ = 0;
}

common::Status Greeting::Take(const RespValue& reply) {
    const std::string& password = target_.options().password;
    switch (step_) {
        case Step::kHello:
            // A server too old for protocol 3, or one that refused the credentials, gets a
            // plain AUTH; without a password the connection simply stays on protocol 2.
            if (reply.type != RespType::kError || password.empty()) {
                introduce();
                return common::Ok();
            }
            step_ = Step::kAuth;
            bytes_.clear();
            AppendCommand(bytes_, {"auth", password});
            return common::Ok();
        case Step::kAuth:
            if (reply.type == RespType::kError) {
                step_ = Step::kDone;
                return common::MakeError("failed to authenticate: " + reply.str);
            }
            introduce();
            return common::Ok();
        case Step::kIntroduce:
            if (taken_ == 0 && maint_ && reply.type == RespType::kError) {
                target_.maint_notifications().store(false, std::memory_order_relaxed);
            }
            if (++taken_ == replies_) step_ = Step::kDone;
            return common::Ok();
        case Step::kDone:
            break;
    }
    return common::Ok();
}

}  // namespace database
