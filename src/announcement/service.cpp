#include "announcement/service.h"

#include <utility>

namespace announcement {

asio::awaitable<common::Result<std::vector<Announcement>>> Service::GetAll() {
    co_return co_await repo_.FindAll();
}

asio::awaitable<common::Result<Announcement>> Service::Create(std::string title,
                                                              std::string content) {
    Announcement a{.title = std::move(title), .content = std::move(content)};
    if (auto s = co_await repo_.Create(a); !s.ok()) co_return std::move(s).error();
    co_return a;
}

asio::awaitable<common::Result<Announcement>> Service::Update(std::string_view id,
                                                              std::string title,
                                                              std::string content) {
    // The lookup tells a failure to find the announcement, whatever its cause, from a failure
    // to write it, which keeps the storage error's own text.
    auto found = co_await repo_.FindByID(id);
    if (!found.ok()) co_return common::NotFound(std::string(kNotFoundText));
    // An empty text means "leave it": a field can be changed but never cleared.
    Changes changes;
    if (!title.empty()) changes.title = std::move(title);
    if (!content.empty()) changes.content = std::move(content);
    auto saved = co_await repo_.Update(id, changes);
    if (!saved.ok()) {
        // Deleted since the lookup: as gone as if the lookup had missed it.
        if (saved.error().code == common::ErrorCode::kNotFound) {
            co_return common::NotFound(std::string(kNotFoundText));
        }
        co_return std::move(saved).error();
    }
    co_return saved;
}

asio::awaitable<common::Status> Service::Delete(std::string_view id) {
    co_return co_await repo_.Delete(id);
}

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace announcement
