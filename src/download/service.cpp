#include "download/service.h"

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

common::Result<Info> Service::GetInfo() { return repo_.GetLatest(); }

common::Result<Info> Service::Upsert(Replacement r) {
    auto latest = repo_.GetLatest();
    std::unique_lock<std::mutex> creating;
    if (!latest.ok()) {
        // Whoever held the lock before us may have created the row meanwhile; look again under
        // it, so only one of several concurrent first replacements inserts.
        creating = std::unique_lock(first_insert_);
        latest = repo_.GetLatest();
    }
    // Any failed read, not just an empty table, starts a new record, as a new row is the one
    // way left to publish the information.
    Info info = latest.ok() ? std::move(latest).value() : Info{};
    apply(info, std::move(r));
    if (auto s = repo_.Save(info); !s.ok()) return std::move(s).error();
    return info;
}

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace download
