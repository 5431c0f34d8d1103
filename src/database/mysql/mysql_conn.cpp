#include "database/mysql/mysql_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <memory>

namespace database::conn {
namespace {

common::Result<Outcome> runPlain(MYSQL* m,
                                 std::string_view sql,
                                 std::span<const FieldType> columns,
                                 const RowFn* on_row,
                                 bool* broken) {
    if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        return ConnError(m, broken);
    }
    if (mysql_field_count(m) == 0) {
        return Outcome{mysql_affected_rows(m), mysql_insert_id(m), 0};
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_use_result(m),
                                                                 &mysql_free_result);
    if (!res) return ConnError(m, broken);
    if (on_row == nullptr) {
        while (mysql_fetch_row(res.get()) != nullptr) {
        }
        return Outcome{};
    }
    if (auto st = CheckColumns(mysql_num_fields(res.get()), columns); !st.ok()) {
        while (mysql_fetch_row(res.get()) != nullptr) {
        }
        return st.error();
    }
    return ReadPlainRows(m, res.get(), columns, *on_row, broken);
}

common::Result<Outcome> fetchPrepared(MYSQL_STMT* s,
                                      std::span<const FieldType> columns,
                                      const RowFn* on_row,
                                      bool* broken) {
    if (on_row == nullptr) {
        if (mysql_stmt_store_result(s) != 0) return StmtError(s, broken);
        return Outcome{mysql_stmt_num_rows(s), 0, mysql_stmt_num_rows(s)};
    }
    return ReadPreparedRows(s, columns, *on_row, broken);
}

common::Result<Outcome> runPrepared(MYSQL* m,
                                    const Statement& st,
                                    std::span<const FieldType> columns,
                                    const RowFn* on_row,
                                    bool* broken) {
    StmtHandle s(mysql_stmt_init(m));
    if (!s) return ConnError(m, broken);
    if (mysql_stmt_prepare(s.get(), st.sql.data(), static_cast<unsigned long>(st.sql.size()))) {
        return StmtError(s.get(), broken);
    }
    if (auto count = CheckParamCount(s.get(), st.args.size()); !count.ok()) return count.error();
    ParamBinds binds(st.args);
    if (mysql_stmt_bind_param(s.get(), binds.data()) || mysql_stmt_execute(s.get())) {
        return StmtError(s.get(), broken);
    }
    if (mysql_stmt_field_count(s.get()) > 0) return fetchPrepared(s.get(), columns, on_row, broken);
    return Outcome{mysql_stmt_affected_rows(s.get()), mysql_stmt_insert_id(s.get()), 0};
}

}  // namespace

common::Error OutOfMemory() {
    return common::MakeError("Error 2008: MySQL client ran out of memory");
}

common::Result<MysqlHandle> Dial(const MySQLOptions& options, unsigned port) {
    InitLibrary();
    MysqlHandle m(mysql_init(nullptr));
    if (!m) return OutOfMemory();
    SetOptions(m.get());
    const char* password = options.password.empty() ? nullptr : options.password.c_str();
    const char* database = options.database.empty() ? nullptr : options.database.c_str();
    bool broken = false;
    if (mysql_real_connect(m.get(), options.host.c_str(), options.user.c_str(), password, database,
                           port, nullptr, 0) == nullptr) {
        return ConnError(m.get(), &broken);
    }
    // A peer that vanished without a close is then noticed by the kernel, not by a hung request.
    int on = 1;
    setsockopt(mysql_get_socket(m.get()), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    constexpr std::string_view kSetNames = "SET NAMES utf8mb4";
    if (mysql_real_query(m.get(), kSetNames.data(), kSetNames.size()) != 0) {
        return ConnError(m.get(), &broken);
    }
    return m;
}

common::Result<Outcome> Run(MYSQL* m,
                            const Statement& st,
                            std::span<const FieldType> columns,
                            const RowFn* on_row,
                            bool* broken) {
    if (st.args.empty()) return runPlain(m, st.sql, columns, on_row, broken);
    return runPrepared(m, st, columns, on_row, broken);
}

bool LooksAlive(MYSQL* m) {
    pollfd p{mysql_get_socket(m), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace database::conn
