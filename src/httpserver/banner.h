#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace httpserver {

struct BannerInfo {
    std::string_view name;
    std::string_view version;
    std::string_view host;  // the address bound, 0.0.0.0 for every interface
    std::uint16_t port = 0;
    std::size_t handlers = 0;
    long pid = 0;
};

// The framed block printed once the listener is open.
std::string RenderBanner(const BannerInfo& info, bool colour);

}  // namespace httpserver
