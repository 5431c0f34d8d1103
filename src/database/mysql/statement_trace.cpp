/*
 * Turns the outcome of a finished statement into one log entry and the result its caller sees.
 * Read and Write take the result by value, log it with the time since `start`, and hand it back as
 * it came, except that Read can replace an empty result with the caller's error.
 */
#include "database/mysql/statement_trace.h"

#include <optional>
#include <string>

namespace database::trace {

common::Result<std::uint64_t> Read(const StatementLog& log,
                                   const Statement& st,
                                   const std::source_location& where,
                                   const common::Error* when_empty,
                                   Clock::time_point start,
                                   common::Result<std::uint64_t> rows) {
    auto elapsed = Clock::now() - start;
    // A failed statement has no count, so nullopt is logged, which keeps it distinct from a count
    // of 0.
    if (!rows.ok()) {
        log.Trace(where, elapsed, std::nullopt, st.sql, st.args, &rows.error().message);
        return rows;
    }
    // With 0 rows and `when_empty` set, the log gets count 0 plus the message and the caller gets
    // the error; with it null, the same 0 is a success.
    if (when_empty != nullptr && *rows == 0) {
        log.Trace(where, elapsed, 0, st.sql, st.args, &when_empty->message);
        return *when_empty;
    }
    log.Trace(where, elapsed, *rows, st.sql, st.args, nullptr);
    return rows;
}

common::Result<WriteResult> Write(const StatementLog& log,
                                  const Statement& st,
                                  const std::source_location& where,
                                  Clock::time_point start,
                                  common::Result<WriteResult> r) {
    auto elapsed = Clock::now() - start;
    if (!r.ok()) {
        log.Trace(where, elapsed, std::nullopt, st.sql, st.args, &r.error().message);
        return r;
    }
    log.Trace(where, elapsed, r->affected, st.sql, st.args, nullptr);
    return r;
}

}  // namespace database::trace
