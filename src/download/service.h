#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "common/async_mutex.h"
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
    // Overwrites the current record in place, or creates the first one. Creating the first is
    // serialised, so that concurrent first replacements leave one row, not one each.
    asio::awaitable<common::Result<Info>> Upsert(Replacement r);

private:
    Repository& repo_;
    common::AsyncMutex first_insert_;
};

Service NewService(Repository& repo);

}  // namespace download
