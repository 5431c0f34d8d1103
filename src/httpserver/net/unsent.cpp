#include "httpserver/net/unsent.h"

#include <sys/mman.h>

#include <cstring>

namespace httpserver {

namespace {

// From this size on a rest is mapped; smaller ones are common and cheap to keep in the heap.
constexpr std::size_t kMapFrom = std::size_t{64} * 1024;

}  // namespace

void Unsent::Assign(std::string_view bytes) {
    Clear();
    if (bytes.empty()) return;
    if (bytes.size() >= kMapFrom) {
        void* pages = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            data_ = static_cast<char*>(pages);
            mapped_ = true;
        }
    }
    if (data_ == nullptr) data_ = new char[bytes.size()];
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
}

void Unsent::Clear() {
    if (mapped_) {
        ::munmap(data_, size_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = from_ = 0;
    mapped_ = false;
}

}  // namespace httpserver
