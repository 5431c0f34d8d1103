/*
 * Derives the fractional_seconds and returning flags from a server's version string, the second
 * for MariaDB alone and by comparing version pieces as numbers.
 */
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "database/mysql/types.h"

namespace database {
namespace {

// Compares the dot-separated pieces of `version` with `want` by their leading digits.
bool versionAtLeast(std::string_view version, std::initializer_list<unsigned> want) {
    for (unsigned piece : want) {
        unsigned have = 0;
        std::from_chars(version.data(), version.data() + version.size(), have);
        if (have != piece) return have > piece;
        std::size_t dot = version.find('.');
        // With {10, 5}, "10.11.2" ties on 10 and is then decided by 11 > 5. A version that runs
        // out of pieces leaves an empty view, which parses as 0.
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return true;
}

}  // namespace

ServerTraits TraitsOfVersion(std::string_view version) {
    ServerTraits traits;
    bool mariadb = version.find("MariaDB") != std::string_view::npos;
    if (!mariadb && version.starts_with("5.") && !version.starts_with("5.6.") &&
        !version.starts_with("5.7.")) {
        traits.fractional_seconds = false;
    }
    traits.returning = mariadb && versionAtLeast(version, {10, 5});
    return traits;
}

}  // namespace database
