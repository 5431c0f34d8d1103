#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "database/mysql/mysql_value.h"

namespace database {

// Failed and slow statements, one entry each, written whole so that entries from concurrent
// requests never interleave. Colour codes are always written: the log is meant for an operator's
// terminal and for tools that strip them, not for parsers.
class StatementLog final {
public:
    // Receives each finished entry; called from many threads at once.
    using Sink = std::function<void(std::string_view entry)>;

    static constexpr std::chrono::milliseconds kSlowThreshold{200};

    StatementLog();  // standard output
    explicit StatementLog(Sink sink);

    // One finished statement: an entry when it failed or took longer than kSlowThreshold.
    // `rows` is empty when the count is not known.
    void Trace(const std::source_location& where,
               std::chrono::nanoseconds elapsed,
               std::optional<std::uint64_t> rows,
               std::string_view sql,
               std::span<const Value> args,
               const std::string* error) const;

    // A message of the layer itself, outside any statement.
    void Error(const std::source_location& where, std::string_view message) const;

    // Told the error text of every failed statement, from many threads at once; set before any
    // statement runs. For counting failures by kind.
    using FailureFn = std::function<void(std::string_view error)>;
    void OnFailure(FailureFn fn) { on_failure_ = std::move(fn); }

private:
    void write(std::string_view text) const;

    Sink sink_;
    FailureFn on_failure_;
};

// The statement as an operator reads it: each "?" replaced by its argument's display form.
// Never sent to the server.
std::string DisplayStatement(std::string_view sql, std::span<const Value> args);

}  // namespace database
