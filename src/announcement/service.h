#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "announcement/announcement.h"
#include "announcement/repository.h"
#include "common/result.h"

namespace announcement {

inline constexpr std::string_view kNotFoundText = "공지사항을 찾을 수 없습니다";

// The rules of listing, publishing, editing and withdrawing announcements.
class Service final {
public:
    explicit Service(Repository& repository) : repo_(repository) {}

    asio::awaitable<common::Result<std::vector<Announcement>>> GetAll();
    // Stores the texts exactly as given; checking them is the caller's business.
    asio::awaitable<common::Result<Announcement>> Create(std::string title, std::string content);
    // Replaces the non-empty texts of the live announcement `id` and answers it as stored
    // afterwards. A failed lookup of any kind, or a deletion that overtook the edit, is
    // kNotFoundText; a failed write keeps the storage error's own text.
    asio::awaitable<common::Result<Announcement>> Update(std::string_view id,
                                                         std::string title,
                                                         std::string content);
    asio::awaitable<common::Status> Delete(std::string_view id);

private:
    Repository& repo_;
};

Service NewService(Repository& repo);

}  // namespace announcement
