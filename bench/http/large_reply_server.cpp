// Answers GET /large with a body of the given size, so slow_readers can hold such replies; the
// read and write limits are both the given number of seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpserver/app.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: large_reply_server <port> <reply bytes> <timeout s>\n");
        return 2;
    }
    std::size_t size = std::strtoul(argv[2], nullptr, 10);
    httpserver::Settings settings;
    settings.read_timeout = settings.write_timeout = std::chrono::seconds(std::atoi(argv[3]));
    httpserver::App app(std::move(settings));
    app.Get("/large", {[size](httpserver::Context& c) -> asio::awaitable<common::Status> {
                c.SetBody("application/json", std::string(size, 'x'));
                co_return common::Ok();
            }});
    auto s = app.Listen(std::string(":") + argv[1]);
    std::fprintf(stderr, "%s\n", s.ok() ? "stopped" : s.error().message.c_str());
    return 1;
}
