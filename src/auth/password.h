#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/worker_pool.h"

namespace auth {

// bcrypt reads at most this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// A bcrypt text "$2a$10$" + 53 characters, with a fresh 16-byte salt from the OS random source.
// Refuses a password over 72 bytes rather than letting its tail be silently ignored, and one with
// a NUL byte, which a C-string hasher would cut short and so weaken.
common::Result<std::string> HashPassword(std::string_view password);

// Whether the password matches the stored bcrypt text; a stored text that is not bcrypt never
// matches. Only the first 72 bytes of the password count, as in any bcrypt.
bool ComparePassword(std::string_view hash, std::string_view password);

// The same two on a worker of `pool`, so that the calling loop serves other requests for the tens
// of milliseconds a hash costs. Each copies its texts at the call; the password's copy is wiped
// after. The pool is the caller's to give, so that every request shares one set of threads sized to
// the machine, and a test can bring its own.
asio::awaitable<common::Result<std::string>> HashPassword(common::WorkerPool& pool,
                                                          std::string_view password);
asio::awaitable<bool> ComparePassword(common::WorkerPool& pool,
                                      std::string_view hash,
                                      std::string_view password);

// A valid cost-10 hash of a random text that nobody knows: comparing against it costs what a real
// comparison costs, so a login for a missing name takes as long as one with a wrong password.
std::string_view DummyPasswordHash();

}  // namespace auth
