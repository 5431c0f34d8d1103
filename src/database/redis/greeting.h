#pragma once

// How a new connection greets the server.

#include <string>

#include "common/result.h"
#include "database/redis/redis_target.h"
#include "database/resp/resp.h"

namespace database {

// The greeting of one new connection, as steps free of any I/O, which the connection runs:
// send Bytes(), then hand each of the Replies() replies to Take(), until Done().
// HELLO 3 comes first (with the credentials when there is a password); a server that refuses
// it gets a plain AUTH when there is a password, else the connection stays on protocol 2. Then
// the client introduces itself, and asks for maintenance notifications while the server has not
// refused them.
class Greeting final {
public:
    explicit Greeting(RedisTarget& target);

    bool Done() const { return step_ == Step::kDone; }
    const std::string& Bytes() const { return bytes_; }
    int Replies() const { return replies_; }
    // An error here fails the connection.
    common::Status Take(const RespValue& reply);

private:
    enum class Step { kHello, kAuth, kIntroduce, kDone };
    void introduce();

    RedisTarget& target_;
    Step step_ = Step::kHello;
    std::string bytes_;
    int replies_ = 1;
    int taken_ = 0;  // replies taken in the current step
    bool maint_ = false;
};

}  // namespace database
