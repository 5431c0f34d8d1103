/*
 * Looks up request headers by name, ignoring case; the first match in list order wins.
 */
#include "httpserver/request.h"

#include "httpserver/ascii.h"

namespace httpserver {

std::string_view Request::Find(std::string_view name) const {
    for (const Header& h : headers) {
        if (EqualsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

}  // namespace httpserver
