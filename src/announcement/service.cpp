#include "announcement/service.h"

#include <utility>

namespace announcement {

common::Result<std::vector<Announcement>> Service::GetAll() { return repo_.FindAll(); }

common::Result<Announcement> Service::Create(std::string title, std::string content) {
    Announcement a{.title = std::move(title), .content = std::move(content)};
    if (auto s = repo_.Create(a); !s.ok()) return std::move(s).error();
    return a;
}

common::Result<Announcement> Service::Update(std::string_view id,
                                             std::string title,
                                             std::string content) {
    // The lookup tells a failure to find the announcement, whatever its cause, from a failure
    // to write it, which keeps the storage error's own text.
    if (!repo_.FindByID(id).ok()) return common::NotFound(std::string(kNotFoundText));
    // An empty text means "leave it": a field can be changed but never cleared.
    Changes changes;
    if (!title.empty()) changes.title = std::move(title);
    if (!content.empty()) changes.content = std::move(content);
    auto saved = repo_.Update(id, changes);
    if (!saved.ok()) {
        // Deleted since the lookup: as gone as if the lookup had missed it.
        if (saved.error().code == common::ErrorCode::kNotFound) {
            return common::NotFound(std::string(kNotFoundText));
        }
        return std::move(saved).error();
    }
    return saved;
}

common::Status Service::Delete(std::string_view id) { return repo_.Delete(id); }

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace announcement
