#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One Redis command as its words, as a client sends it: an array of bulk strings.
using RespCommand = std::vector<std::string>;

// Decodes one command (an array of bulk strings) from the front of `in`, independently of the
// client's own reader. Returns nullopt until a whole command is there; `bad` flags garbage.
inline std::optional<RespCommand> TakeCommand(std::string& in, bool& bad) {
    std::size_t pos = 0;
    auto number = [&](char tag, long& out) {
        if (pos >= in.size()) return false;
        if (in[pos] != tag) return bad = true, false;
        std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        auto [end, ec] = std::from_chars(in.data() + pos + 1, in.data() + eol, out);
        if (ec != std::errc() || end != in.data() + eol) return bad = true, false;
        pos = eol + 2;
        return true;
    };
    long count = 0;
    if (!number('*', count)) return std::nullopt;
    RespCommand cmd;
    for (long i = 0; i < count; ++i) {
        long len = 0;
        if (!number('$', len)) return std::nullopt;
        if (in.size() < pos + static_cast<std::size_t>(len) + 2) return std::nullopt;
        cmd.emplace_back(in, pos, static_cast<std::size_t>(len));
        if (in.compare(pos + static_cast<std::size_t>(len), 2, "\r\n") != 0) {
            bad = true;
            return std::nullopt;
        }
        pos += static_cast<std::size_t>(len) + 2;
    }
    in.erase(0, pos);
    return cmd;
}

}  // namespace testsupport
