#pragma once

#include <cstddef>
#include <string_view>

namespace httpserver {

// Reply bytes that the socket did not take at once, kept until the peer takes them. A large
// rest gets pages of its own that go back to the system the moment it is sent or dropped: the
// allocator would keep freed space for reuse, and a crowd of peers that stopped reading would
// leave the process that large after they are gone.
class Unsent final {
public:
    Unsent() = default;
    ~Unsent() { Clear(); }
    Unsent(const Unsent&) = delete;
    Unsent& operator=(const Unsent&) = delete;

    void Assign(std::string_view bytes);  // replaces what is held
    std::string_view rest() const { return {data_ + from_, size_ - from_}; }
    void Advance(std::size_t n) { from_ += n; }  // n bytes of rest() were sent
    bool empty() const { return from_ == size_; }
    void Clear();  // gives the space back

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t from_ = 0;
    bool mapped_ = false;
};

}  // namespace httpserver
