#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_client.h"

namespace httpserver::testing {

// A file in memory for the log to write to: not a terminal, so the log stays uncoloured.
class FileSink {
public:
    FileSink() : fd_(::memfd_create("request-log", 0)) {}
    ~FileSink() { ::close(fd_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    int fd() const { return fd_; }
    std::string Text() const {
        std::string text;
        char buf[65536];
        ssize_t n;
        for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int fd_;
};

// A pseudo-terminal: the log writes to its terminal side, the test reads the other. Output
// processing is off so that a line feed arrives as it was written.
class PtySink {
public:
    PtySink() {
        termios raw{};
        ::cfmakeraw(&raw);
        ok_ = ::openpty(&master_, &slave_, nullptr, &raw, nullptr) == 0;
    }
    ~PtySink() {
        if (ok_) ::close(master_), ::close(slave_);
    }
    PtySink(const PtySink&) = delete;
    PtySink& operator=(const PtySink&) = delete;
    bool ok() const { return ok_; }
    int fd() const { return slave_; }
    // What arrives until `lines` line feeds have come, or nothing more does for `wait_ms`.
    std::string Read(std::size_t lines = 1, int wait_ms = 5000) {
        std::string text;
        pollfd p{master_, POLLIN, 0};
        char buf[4096];
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
               ::poll(&p, 1, wait_ms) > 0) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    bool ok_ = false;
    int master_ = -1;
    int slave_ = -1;
};

// One request on a fresh connection to the in-process server.
inline std::optional<RawReply> Ask(std::uint16_t port,
                                   std::string_view method,
                                   std::string_view target,
                                   std::string_view headers = {},
                                   std::string_view body = {}) {
    RawClient client(port);
    std::string request(method);
    request.append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n").append(headers);
    if (!body.empty()) request.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
    request.append("\r\n").append(body);
    if (!client.Send(request)) return std::nullopt;
    return client.ReadReply(method == "HEAD");
}

// The log's text cut into lines, each with its line feed.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The seven columns of a line, its line feed dropped.
inline std::vector<std::string> Columns(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> columns;
    for (std::size_t start = 0;;) {
        std::size_t bar = line.find(" | ", start);
        columns.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) return columns;
        start = bar + 3;
    }
}

}  // namespace httpserver::testing
