// Serves the front of the real application (request log, cross-origin policy, a route) on a
// free loopback port, prints the port, and runs until killed.
//   log_bench_server none | /dev/null | <file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "httpserver/app.h"
#include "httpserver/filters/cors.h"
#include "httpserver/filters/request_log.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s none | /dev/null | <file>\n", argv[0]);
        return 2;
    }
    std::string_view target = argv[1];
    httpserver::App app;
    if (target != "none") {
        int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        app.Use(httpserver::NewRequestLog({fd, STDERR_FILENO}));
    }
    app.Use(httpserver::NewCORS("https://quarn.example"));
    app.Get("/api/announcements", {[](httpserver::Context& c) -> asio::awaitable<common::Status> {
                c.SetBody("application/json", "[]");
                co_return common::Ok();
            }});
    if (auto started = app.Start("127.0.0.1:0"); !started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(app.port()));
    std::fflush(stdout);
    for (;;) ::pause();
}
