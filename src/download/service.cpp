#include "download/service.h"

#include <utility>

namespace download {

namespace {

void apply(Info& info, Replacement&& r) {
    info.URL = std::move(r.URL);
    info.Version = std::move(r.Version);
    info.FileName = std::move(r.FileName);
    info.FileSize = std::move(r.FileSize);
}

}  // namespace

common::Result<Info> Service::GetInfo() { return repo.GetLatest(); }

common::Result<Info> Service::Upsert(Replacement r) {
    auto latest = repo.GetLatest();
    std::unique_lock<std::mutex> creating;
    if (!latest.ok()) {
        // Whoever held the lock before us may have created the row meanwhile; look again under
        // it, so only one of several concurrent first replacements inserts.
        creating = std::unique_lock(first_insert_);
        latest = repo.GetLatest();
    }
    // Any failed read, not just an empty table, starts a new record, as a new row is the one
    // way left to publish the information.
    Info info = latest.ok() ? std::move(latest).value() : Info{};
    apply(info, std::move(r));
    if (auto s = repo.Save(info); !s.ok()) return std::move(s).error();
    return info;
}

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace download
