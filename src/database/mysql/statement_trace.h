#pragma once

// What a finished statement leaves in the statement log, and the result its caller sees.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>

#include "common/result.h"
#include "database/mysql/mysql_binding.h"
#include "database/mysql/statement_log.h"
#include "database/mysql/types.h"

namespace database::trace {

using Clock = std::chrono::steady_clock;

// A read begun at `start`. With `when_empty`, no row at all is that error, the caller's
// judgement, which the log reports as the statement's failure.
common::Result<std::uint64_t> Read(const StatementLog& log,
                                   const Statement& st,
                                   const std::source_location& where,
                                   const common::Error* when_empty,
                                   Clock::time_point start,
                                   common::Result<std::uint64_t> rows);

// A write, or any statement logged by its count of changed rows, begun at `start`.
common::Result<WriteResult> Write(const StatementLog& log,
                                  const Statement& st,
                                  const std::source_location& where,
                                  Clock::time_point start,
                                  common::Result<WriteResult> r);

// The key column of a write that ends in RETURNING, caught from its one row.
class ReturnedKey final {
public:
    static constexpr FieldType kColumns[] = {FieldType::kUInt64};

    void operator()(const Row& row) { id_ = row.UInt64(0); }

    // What the write did: with RETURNING, the key caught here; otherwise the server's insert id.
    WriteResult Of(const conn::Outcome& done, bool returning_id) const {
        return {done.affected, returning_id ? id_ : done.insert_id, done.matched};
    }

    std::span<const FieldType> Columns(bool returning_id) const {
        return returning_id ? std::span<const FieldType>(kColumns) : std::span<const FieldType>();
    }

private:
    std::uint64_t id_ = 0;
};

}  // namespace database::trace
