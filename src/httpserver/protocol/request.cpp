/*
 * Looks headers up by linear scan; an empty value reads like an absent header.
 */
#include "httpserver/protocol/request.h"

#include "common/ascii.h"

namespace httpserver {

std::string_view Request::Find(std::string_view name) const {
    for (const Header& h : headers) {
        if (common::EqualsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

}  // namespace httpserver
