#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace httpserver {

inline constexpr std::size_t kHttpDateSize = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
using HttpDate = std::array<char, kHttpDateSize>;

// The IMF-fixdate of RFC 9110 5.6.7, in GMT.
HttpDate FormatHttpDate(std::time_t t);

// The text of the Date header, formatted once a second by one thread and read by every reply.
// A sequence lock over atomic words: readers never wait and never see a half-written text.
class DateCache final {
public:
    DateCache();
    void Refresh(std::time_t now);  // one writer at a time
    HttpDate Read() const;

private:
    static constexpr std::size_t kWords = (kHttpDateSize + 7) / 8;
    std::atomic<std::uint32_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
    std::time_t shown_ = -1;
};

}  // namespace httpserver
