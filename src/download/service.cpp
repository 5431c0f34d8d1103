#include "download/service.h"

#include <utility>

namespace download {

namespace {

// A creation that lost to another can only be followed by a read that finds the winner's row, so
// one more round normally settles it; the bound covers a read that keeps failing while a live row
// exists, which no insert may then add to.
constexpr int kRounds = 3;

void apply(Info& info, Replacement&& r) {
    info.url = std::move(r.url);
    info.version = std::move(r.version);
    info.file_name = std::move(r.file_name);
    info.file_size = std::move(r.file_size);
}

}  // namespace

asio::awaitable<common::Result<Info>> Service::GetInfo() { co_return co_await repo_.GetLatest(); }

asio::awaitable<common::Result<Info>> Service::Upsert(Replacement r) {
    for (int round = 1;; ++round) {
        auto latest = co_await repo_.GetLatest();
        if (latest.ok()) {
            Info info = std::move(latest).value();
            apply(info, std::move(r));
            auto saved = co_await repo_.Save(info);
            if (!saved.ok()) co_return std::move(saved).error();
            co_return info;
        }
        // Any failed read, not just an empty table, tries a new record, as a new row is the one
        // way left to publish the information; it lands only while no live row exists, so
        // concurrent first replacements, here or in another copy of the server, leave one row.
        // A copy: should the creation lose, the next round needs `r` again.
        Info info;
        apply(info, Replacement(r));
        auto created = co_await repo_.CreateFirst(info);
        if (!created.ok()) co_return std::move(created).error();
        if (*created) co_return info;
        // Another replacement created the row first: read it again and overwrite it, so that
        // this replacement, committed after that one, is the current information.
        if (round == kRounds) co_return common::MakeError("no live row to replace, none created");
    }
}

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace download
