#include "download/service.h"

#include <optional>
#include <utility>

namespace download {

namespace {

void apply(Info& info, Replacement&& r) {
    info.url = std::move(r.url);
    info.version = std::move(r.version);
    info.file_name = std::move(r.file_name);
    info.file_size = std::move(r.file_size);
}

}  // namespace

asio::awaitable<common::Result<Info>> Service::GetInfo() { co_return co_await repo_.GetLatest(); }

asio::awaitable<common::Result<Info>> Service::Upsert(Replacement r) {
    auto latest = co_await repo_.GetLatest();
    std::optional<common::AsyncMutex::Lock> creating;
    if (!latest.ok()) {
        // Whoever held the lock before us may have created the row meanwhile; look again under
        // it, so only one of several concurrent first replacements inserts.
        creating.emplace(co_await first_insert_.Acquire());
        latest = co_await repo_.GetLatest();
    }
    // Any failed read, not just an empty table, starts a new record, as a new row is the one
    // way left to publish the information.
    Info info = latest.ok() ? std::move(latest).value() : Info{};
    apply(info, std::move(r));
    if (auto s = co_await repo_.Save(info); !s.ok()) co_return std::move(s).error();
    co_return info;
}

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace download
