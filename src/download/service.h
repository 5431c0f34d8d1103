#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "common/result.h"
#include "download/info.h"
#include "download/repository.h"

namespace download {

// The four texts that a replacement sets, every one of them, empty ones included.
struct Replacement {
    std::string url;
    std::string version;
    std::string file_name;
    std::string file_size;
};

// Reading and replacing the current download information.
class Service final {
public:
    explicit Service(Repository& repository) : repo_(repository) {}

    asio::awaitable<common::Result<Info>> GetInfo();
    // Overwrites the current record in place, or creates the first one. Of concurrent first
    // replacements, from this process or from other copies of the server on the same database,
    // one creates the row and the others then overwrite it, so one live row remains.
    asio::awaitable<common::Result<Info>> Upsert(Replacement r);

private:
    Repository& repo_;
};

Service NewService(Repository& repo);

}  // namespace download
