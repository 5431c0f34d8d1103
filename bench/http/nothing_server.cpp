// The app with an empty route table: every request walks the whole server path and ends in
// the 404 reply, which is what the HTTP path costs before any database is touched.
#include <cstdio>
#include <string>

#include "httpserver/app.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nothing_server <port>\n");
        return 2;
    }
    httpserver::App app;
    auto s = app.Listen(std::string(":") + argv[1]);
    std::fprintf(stderr, "%s\n", s.ok() ? "stopped" : s.error().message.c_str());
    return 1;
}
