#include "announcement/service.h"

#include <utility>

namespace announcement {

common::Result<std::vector<Announcement>> Service::GetAll() { return repo.FindAll(); }

common::Result<Announcement> Service::Create(std::string title, std::string content) {
    Announcement a{.Title = std::move(title), .Content = std::move(content)};
    if (auto s = repo.Create(a); !s.ok()) return std::move(s).error();
    return a;
}

common::Result<Announcement> Service::Update(std::string_view id,
                                             std::string title,
                                             std::string content) {
    auto found = repo.FindByID(id);
    if (!found.ok()) return common::NotFound(std::string(kNotFoundText));
    Announcement a = std::move(found).value();
    // An empty text means "leave it": a field can be changed but never cleared.
    if (!title.empty()) a.Title = std::move(title);
    if (!content.empty()) a.Content = std::move(content);
    if (auto s = repo.Save(a); !s.ok()) return std::move(s).error();
    return a;
}

common::Status Service::Delete(std::string_view id) { return repo.Delete(id); }

Service NewService(Repository& repo) { return Service(repo); }

}  // namespace announcement
