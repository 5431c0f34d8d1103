/*
 * Wraps the MySQL client library for the connection code: it sets options, binds values, reads
 * rows and words errors. For a prepared statement, ParamBinds points the library at the caller's
 * values, and ReadPreparedRows fetches each row into ResultBuffers, turns it into cells and passes
 * it to the callback; ReadPlainRows does the same from the text a plain query returns. The cells
 * of both are reused from row to row, so a Row and its text views hold only during the callback.
 * Failures pass through FormatError, whose wording ErrorKind parses back, so the two must change
 * together.
 */
#include "database/mysql/mysql_binding.h"

#include <errmsg.h>
#include <poll.h>

#include <charconv>
#include <mutex>

#include "database/mysql/mysql_time.h"

namespace database {

void MysqlCloser::operator()(st_mysql* m) const { mysql_close(m); }

}  // namespace database

namespace database::conn {
namespace {

constexpr unsigned long kMaxPacket = 64UL << 20;
// Each slot holds this many bytes inline and Scratch keeps ten slots inline, so one ResultBuffers
// puts at least 2560 bytes on the stack.
constexpr unsigned long kInitialText = 256;

MYSQL_TIME toMysqlTime(common::Time t) {
    LocalTime l = ToLocal(t);
    MYSQL_TIME mt{};
    mt.year = static_cast<unsigned>(l.year);
    mt.month = static_cast<unsigned>(l.month);
    mt.day = static_cast<unsigned>(l.day);
    mt.hour = static_cast<unsigned>(l.hour);
    mt.minute = static_cast<unsigned>(l.minute);
    mt.second = static_cast<unsigned>(l.second);
    // MySQL counts the fraction in microseconds: 250 ms becomes 250000.
    mt.second_part = static_cast<unsigned long>(l.millisecond) * 1000;
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    return mt;
}

common::Time fromMysqlTime(const MYSQL_TIME& mt) {
    // The division drops what is finer than a millisecond: 250999 microseconds become 250 ms.
    return FromLocal(LocalTime{static_cast<int>(mt.year), static_cast<int>(mt.month),
                               static_cast<int>(mt.day), static_cast<int>(mt.hour),
                               static_cast<int>(mt.minute), static_cast<int>(mt.second),
                               static_cast<int>(mt.second_part / 1000)});
}

// Numbers and text are bound by pointer to the caller's value without a copy, so the values must
// outlive the execution. Only bool and time need converting, and their converted form lives in the
// slot.
template <class Slot>
void bindParam(MYSQL_BIND& b, Slot& slot, const Value& v) {
    std::visit(
        [&b, &slot](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
                slot.tiny = x ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &slot.tiny;
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(x.data());
                // The length travels with the pointer, so the text needs no terminator and may
                // contain zero bytes.
                b.buffer_length = static_cast<unsigned long>(x.size());
            } else if constexpr (std::is_same_v<T, common::Time>) {
                slot.time = toMysqlTime(x);
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &slot.time;
            } else {
                // Whatever type reaches this branch must be eight bytes wide, because the library
                // reads eight bytes from the pointer for either buffer type.
                b.buffer_type = std::is_same_v<T, double> ? MYSQL_TYPE_DOUBLE : MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<T*>(&x);
                // Without the flag, a value above 9223372036854775807 would arrive at the server
                // as a negative number.
                b.is_unsigned = std::is_same_v<T, std::uint64_t>;
            }
        },
        v.get());
}

// Reads exactly `n` digits from `pos`, or gives -1 when the text is too short or holds another
// character there. "03" gives 0, then 0 * 10 + 3 = 3.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    int out = 0;
    if (pos + n > s.size()) return -1;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        out = out * 10 + (s[i] - '0');
    }
    return out;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" as the text protocol sends DATETIME values.
common::Time parseDateTime(std::string_view s) {
    LocalTime l{digits(s, 0, 4),
                digits(s, 5, 2),
                digits(s, 8, 2),
                digits(s, 11, 2),
                digits(s, 14, 2),
                digits(s, 17, 2),
                0};
    // The seconds end at index 18, so a fraction has its dot at 19 and needs at least one
    // character from 20 on.
    if (s.size() > 20 && s[19] == '.') {
        // At most three digits count, and fewer are scaled up to milliseconds: ".5" reads 5 and
        // becomes 500, while ".123456" reads 123.
        std::size_t n = std::min<std::size_t>(3, s.size() - 20);
        int frac = digits(s, 20, n);
        for (std::size_t i = n; i < 3; ++i) frac *= 10;
        l.millisecond = frac;
    }
    return FromLocal(l);
}

void fillTextCell(Row::Cell& cell, FieldType type, const char* data, unsigned long len) {
    // The library marks NULL with a null pointer; an empty string has a pointer and length 0. Both
    // give an empty text view, so only this flag tells them apart.
    cell.null = data == nullptr;
    std::string_view text = data == nullptr ? std::string_view() : std::string_view(data, len);
    cell.text = text;
    if (cell.null) return;
    if (type == FieldType::kUInt64) {
        std::from_chars(text.data(), text.data() + text.size(), cell.number);
    } else if (type == FieldType::kTime) {
        cell.time = parseDateTime(text);
    }
}

// Result buffers of a prepared statement; text buffers grow to the longest value seen.
class ResultBuffers final {
public:
    // The binds hold addresses inside the slots, so the object must stay where it was built while
    // a statement uses it. `columns` is kept as a view and must outlive it too.
    explicit ResultBuffers(std::span<const FieldType> columns)
        : columns_(columns), slots_(columns.size()), binds_(columns.size()) {
        for (std::size_t i = 0; i < columns.size(); ++i) bindSlot(i);
    }

    MYSQL_BIND* binds() { return binds_.data(); }

    // After a fetch: pulls in the rest of values that did not fit and builds the row.
    bool Complete(MYSQL_STMT* s, Scratch<Row::Cell>& cells, bool* rebind) {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            Slot& slot = slots_[i];
            // The fetch stores the full length of a value even when it copied only part of it. A
            // text of 1000 bytes against 256 grows the buffer to 1000; a later one of 600 then
            // fits without another fetch.
            if (columns_[i] == FieldType::kText && !slot.is_null && slot.length > slot.capacity()) {
                slot.large.resize(slot.length);
                bindSlot(i);
                *rebind = true;
                // Reads the column again from offset 0, so the larger buffer gets the whole value
                // and not just the missing tail.
                if (mysql_stmt_fetch_column(s, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
                    return false;
                }
            }
            fillCell(cells[i], i);
        }
        return true;
    }

private:
    struct Slot {
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool error = 0;
        std::uint64_t number = 0;
        MYSQL_TIME time{};
        char small[kInitialText];
        std::string large;  // once a value outgrows `small`

        // An empty `large` means the inline buffer is in use. text() and capacity() test the same
        // condition, so pointer and size always belong together.
        char* text() { return large.empty() ? small : large.data(); }
        const char* text() const { return large.empty() ? small : large.data(); }
        unsigned long capacity() const {
            return large.empty() ? kInitialText : static_cast<unsigned long>(large.size());
        }
    };

    // Runs again after a text buffer has grown, since the old address and size no longer apply.
    void bindSlot(std::size_t i) {
        Slot& slot = slots_[i];
        MYSQL_BIND& b = binds_[i];
        b = MYSQL_BIND{};
        b.length = &slot.length;
        b.is_null = &slot.is_null;
        b.error = &slot.error;
        switch (columns_[i]) {
            case FieldType::kUInt64:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &slot.number;
                b.is_unsigned = 1;
                break;
            case FieldType::kTime:
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &slot.time;
                break;
            case FieldType::kText:
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = slot.text();
                b.buffer_length = slot.capacity();
                break;
        }
    }

    void fillCell(Row::Cell& cell, std::size_t i) const {
        const Slot& slot = slots_[i];
        cell.null = slot.is_null != 0;
        cell.number = slot.number;
        // The time of a NULL is not converted, because the slot then holds no date of this row.
        cell.time = cell.null ? common::Time{} : fromMysqlTime(slot.time);
        cell.text = cell.null || columns_[i] != FieldType::kText
                        ? std::string_view()
                        : std::string_view(slot.text(), slot.length);
    }

    std::span<const FieldType> columns_;
    Scratch<Slot> slots_;
    Scratch<MYSQL_BIND> binds_;
};

}  // namespace

bool IsClientError(unsigned code) {
    // The library numbers its own errors in two separate ranges; a server code such as 1213 lies
    // in neither.
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
           (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

std::string FormatError(unsigned code, const char* sqlstate, const char* message) {
    std::string out = "Error " + std::to_string(code);
    // The state is left out for client errors even if the library supplies one. Code 1213 with
    // state 40001 gives "Error 1213 (40001): ...", code 2006 gives "Error 2006: ...".
    if (!IsClientError(code) && sqlstate != nullptr && sqlstate[0] != '\0') {
        out.append(" (").append(sqlstate).append(")");
    }
    return out.append(": ").append(message == nullptr ? "" : message);
}

// The results are views of literals, so they stay valid after `message` is gone.
std::string_view ErrorKind(std::string_view message) {
    constexpr std::string_view kPrefix = "Error ";
    if (!message.starts_with(kPrefix)) return {};
    message.remove_prefix(kPrefix.size());
    unsigned code = 0;
    // Parsing stops at the first character that is no digit, so "Error 1213 (40001): ..." yields
    // 1213.
    auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), code);
    if (ec != std::errc() || end == message.data()) return {};
    if (IsClientError(code)) return "connection";
    switch (code) {
        case 1213:  // ER_LOCK_DEADLOCK
            return "deadlock";
        case 1205:  // ER_LOCK_WAIT_TIMEOUT
            return "lock_timeout";
        case 1062:  // ER_DUP_ENTRY
            return "duplicate";
        default:
            return "server";
    }
}

common::Result<unsigned> ParsePort(const std::string& text) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Requiring the parse to reach the end refuses "3306x"; empty text, a sign or a leading space
    // already fails in from_chars.
    if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
        return common::MakeError("invalid port \"" + text + "\"");
    }
    return port;
}

// Threads that arrive during the first call wait until it has finished.
void InitLibrary() {
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Must run between mysql_init and connecting, as the login already uses these settings.
void SetOptions(MYSQL* m) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // utf8mb4's default collation in the client is utf8mb4_general_ci, which the login announces.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned long max_packet = kMaxPacket;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
    unsigned no_local_files = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    // Makes a fetch report a value that did not fit as MYSQL_DATA_TRUNCATED, which
    // ReadPreparedRows accepts and completes.
    my_bool report = 1;
    mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report);
}

// `broken` is only ever set, never cleared, so one flag can collect the outcome of several calls.
// Call this before anything else uses `m`, or the error may be overwritten.
common::Error ConnError(MYSQL* m, bool* broken) {
    unsigned code = mysql_errno(m);
    if (IsClientError(code)) *broken = true;
    return common::MakeError(FormatError(code, mysql_sqlstate(m), mysql_error(m)));
}

unsigned StmtErrno(MYSQL_STMT* s) {
    unsigned code = mysql_stmt_errno(s);
    // A server error that arrives in place of a row (INSERT ... RETURNING that hits a duplicate
    // key) is recorded on the connection, not on the statement.
    return code != 0 ? code : mysql_errno(s->mysql);
}

common::Error StmtError(MYSQL_STMT* s, bool* broken) {
    // Without this detour such an error would be reported with the statement's own number, 0.
    if (mysql_stmt_errno(s) == 0 && mysql_errno(s->mysql) != 0) return ConnError(s->mysql, broken);
    unsigned code = mysql_stmt_errno(s);
    if (IsClientError(code)) *broken = true;
    return common::MakeError(FormatError(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

ParamBinds::ParamBinds(std::span<const Value> args) : binds_(args.size()), slots_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) bindParam(binds_[i], slots_[i], args[i]);
}

// Has to pass before binding: the library reads one MYSQL_BIND for each placeholder and cannot
// tell how long the array is.
common::Status CheckParamCount(MYSQL_STMT* s, std::size_t given) {
    if (mysql_stmt_param_count(s) == given) return common::Ok();
    return common::MakeError("statement takes " + std::to_string(mysql_stmt_param_count(s)) +
                             " values, " + std::to_string(given) + " were given");
}

common::Status CheckColumns(std::size_t got, std::span<const FieldType> want) {
    if (got == want.size()) return common::Ok();
    return common::MakeError("result has " + std::to_string(got) + " columns where " +
                             std::to_string(want.size()) + " were expected");
}

// The caller must have checked the column count, since every row is indexed up to
// `columns.size()`.
common::Result<Outcome> ReadPlainRows(MYSQL* m,
                                      MYSQL_RES* res,
                                      std::span<const FieldType> columns,
                                      const RowFn& on_row,
                                      bool* broken) {
    Outcome out;
    Scratch<Row::Cell> cells(columns.size());
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            fillTextCell(cells[i], columns[i], row[i], lengths[i]);
        }
        on_row(Row(cells.span()));
        ++out.rows;
    }
    // A null row means either the end or a failure, and only the error number tells which. Rows
    // read before a failure have already gone to `on_row`.
    if (mysql_errno(m) != 0) return ConnError(m, broken);
    return out;
}

common::Result<Outcome> ReadPreparedRows(MYSQL_STMT* s,
                                         std::span<const FieldType> columns,
                                         const RowFn& on_row,
                                         bool* broken) {
    // bind_result takes one bind per result column, so a differing count must be stopped before
    // the buffers are handed over.
    if (auto st = CheckColumns(mysql_stmt_field_count(s), columns); !st.ok()) return st.error();
    ResultBuffers buffers(columns);
    if (mysql_stmt_bind_result(s, buffers.binds()) != 0) return StmtError(s, broken);
    Scratch<Row::Cell> cells(columns.size());
    Outcome out;
    for (;;) {
        int rc = mysql_stmt_fetch(s);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return StmtError(s, broken);
        bool rebind = false;
        if (!buffers.Complete(s, cells, &rebind)) return StmtError(s, broken);
        // The library works from its own copy of the binds, so without this the next fetch would
        // write to the outgrown buffer.
        if (rebind && mysql_stmt_bind_result(s, buffers.binds()) != 0) {
            return StmtError(s, broken);
        }
        on_row(Row(cells.span()));
        ++out.rows;
    }
    // For a write with RETURNING, the rows that come back stand for the rows affected.
    out.affected = out.rows;
    out.matched = out.rows;
    return out;
}

std::uint64_t RowsMatched(const char* info, std::uint64_t affected) {
    if (info == nullptr) return affected;
    std::uint64_t numbers[3] = {};
    std::size_t found = 0;
    for (const char* p = info; *p != '\0';) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        // A fourth number means this is not the summary of an UPDATE.
        if (found == 3) return affected;
        std::uint64_t n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            // Checks before multiplying, so `n` cannot wrap: 1844674407370955161 may still take a
            // 5 but not a 6.
            if (n > (UINT64_MAX - digit) / 10) return affected;
            n = n * 10 + digit;
        }
        numbers[found++] = n;
    }
    // Other statements also send three numbers: "Records: 3 Duplicates: 0 Warnings: 0" with 3
    // affected fails here, as 0 is not 3. For "Rows matched: 1 Changed: 0 Warnings: 0" with 0
    // affected, the result is 1.
    if (found != 3 || numbers[1] != affected || numbers[0] < affected) return affected;
    return numbers[0];
}

// There is no handle to ask for the error, so the text is fixed. It keeps FormatError's form, and
// ErrorKind counts it as "connection".
common::Error OutOfMemory() {
    return common::MakeError("Error 2008: MySQL client ran out of memory");
}

bool LooksAlive(MYSQL* m) {
    pollfd p{mysql_get_socket(m), POLLIN | POLLRDHUP, 0};
    // The zero timeout keeps this from blocking. A failed poll returns -1 and so counts as not
    // alive.
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace database::conn
