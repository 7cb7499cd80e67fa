// PostgreSQL back end (libpq), for several service nodes sharing one database.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "server/service/storage/connection_pool.h"
#include "server/service/storage/storage_backends.h"
#include "server/service/storage/storage_common.h"

namespace corvane::server {
namespace {

struct PgConn {
    PGconn* db = nullptr;
    ~PgConn() { PQfinish(db); }
};

struct PgResult {
    PGresult* r = nullptr;
    explicit PgResult(PGresult* res) : r(res) {}
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult() { PQclear(r); }
};

StorageError error_of(PGconn* db, const char* what) {
    std::string text = db ? PQerrorMessage(db) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return StorageError{std::string("postgresql ") + what + ": " + text};
}

// Whether a failed statement says this connection's server can no longer take our writes: it went away or
// is shutting down (class 08, 57P01-03), or it is a standby now (25006, read_only_sql_transaction: a failover
// made another server the primary). Its connection is not reused, and the next dial, with
// target_session_attrs=read-write, finds whichever server is the primary now.
bool server_lost(const PGresult* r) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (!code) return false;
    std::string_view state(code);
    return state == "25006" || state.starts_with("08") || state == "57P01" || state == "57P02" ||
           state == "57P03";
}

std::optional<std::int64_t> to_int64(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return std::nullopt;
    const char* text = PQgetvalue(r, row, col);
    std::int64_t value = 0;
    std::string_view sv(text);
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), value);
    if (ec != std::errc{} || end != sv.data() + sv.size()) return std::nullopt;
    return value;
}

// Every argument goes as a bound text parameter; no caller text is ever spliced into a statement.
class Args {
public:
    Args& text(std::string_view v) {
        m_values.emplace_back(v);
        return *this;
    }
    Args& integer(std::int64_t v) {
        m_values.emplace_back(std::to_string(v));
        return *this;
    }
    std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        for (auto& v : m_values) out.push_back(v.c_str());
        return out;
    }
    int size() const { return static_cast<int>(m_values.size()); }

private:
    std::vector<std::string> m_values;
};

class PostgresStorage final : public Storage {
public:
    PostgresStorage(std::string conninfo, int pool_size, std::chrono::milliseconds timeout,
                    std::size_t max_remembered)
        : m_conninfo(std::move(conninfo)),
          m_timeout(timeout),
          m_max_remembered(std::max<std::size_t>(1, max_remembered)),
          m_purge_every(std::clamp<std::size_t>(m_max_remembered / 4, 1, 1024)),
          // Dialled again at most twice a second after a failed dial: the health probe (once a second)
          // then always dials, so a new primary is found at the first probe after its promotion.
          m_pool([this] { return connect(); }, pool_size, timeout, std::chrono::milliseconds(500)) {}

    Result<Unit, StorageError> init() {
        auto conn = m_pool.borrow();
        if (!conn) return Failure{m_connect_error.get()};
        // Several nodes may start at once; CREATE ... IF NOT EXISTS alone races on the catalogue.
        std::string script = "SET client_min_messages TO warning; SELECT pg_advisory_lock(7241001);";
        for (auto sql : sql::SCHEMA) script += std::string(sql) + ";";
        for (auto sql : sql::REQUEST_SCHEMA) script += std::string(sql) + ";";
        for (auto sql : sql::ATTEMPT_SCHEMA) script += std::string(sql) + ";";
        for (const auto& added : sql::ADDED_COLUMNS)
            script += std::string("ALTER TABLE ") + added.table + " ADD COLUMN IF NOT EXISTS " +
                      added.column + " " + added.type + ";";
        script += "SELECT pg_advisory_unlock(7241001);";
        PgResult r(PQexec(conn->db, script.c_str()));
        auto status = PQresultStatus(r.r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            return Failure{error(conn->db, "schema")};
        return Unit{};
    }

    Result<Created, StorageError> create_account(std::string_view email_key, std::string_view email,
                                                 std::string_view password_hash,
                                                 std::int64_t now_ms) override {
        Args a;
        a.text(email_key).text(email).text(password_hash).integer(now_ms);
        return run<Created>(sql::INSERT_ACCOUNT, a, PGRES_COMMAND_OK, [](const PGresult* r) -> Created {
            return std::string_view(PQcmdTuples(const_cast<PGresult*>(r))) == "1" ? Created::Yes
                                                                                  : Created::EmailTaken;
        });
    }

    Result<std::optional<Account>, StorageError> find_account(std::string_view email_key) override {
        Args a;
        a.text(email_key);
        return run<std::optional<Account>>(
            sql::FIND_ACCOUNT, a, PGRES_TUPLES_OK, [](const PGresult* r) -> std::optional<Account> {
                if (PQntuples(r) == 0) return std::nullopt;
                return Account{PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1), !PQgetisnull(r, 0, 2)};
            });
    }

    Result<Unit, StorageError> create_session(std::string_view token_hash, std::string_view email_key,
                                              std::int64_t now_ms, std::int64_t expires_ms) override {
        Args a;
        a.text(token_hash).text(email_key).integer(now_ms).integer(expires_ms);
        return run<Unit>(sql::INSERT_SESSION, a, PGRES_COMMAND_OK, [](const PGresult*) { return Unit{}; });
    }

    Result<std::optional<SessionRow>, StorageError> find_session(std::string_view token_hash) override {
        Args a;
        a.text(token_hash);
        return run<std::optional<SessionRow>>(
            sql::FIND_SESSION, a, PGRES_TUPLES_OK, [](const PGresult* r) -> std::optional<SessionRow> {
                if (PQntuples(r) == 0) return std::nullopt;
                return SessionRow{PQgetvalue(r, 0, 0), to_int64(r, 0, 1).value_or(0), to_int64(r, 0, 2),
                                  !PQgetisnull(r, 0, 3)};
            });
    }

    Result<Unit, StorageError> end_session(std::string_view token_hash, std::int64_t now_ms) override {
        Args a;
        a.integer(now_ms).text(token_hash);
        return run<Unit>(sql::END_SESSION, a, PGRES_COMMAND_OK, [](const PGresult*) { return Unit{}; });
    }

    Result<std::int64_t, StorageError> purge_sessions(std::int64_t expired_before_ms) override {
        Args a;
        a.integer(expired_before_ms);
        return run<std::int64_t>(sql::PURGE_SESSIONS, a, PGRES_COMMAND_OK, [](const PGresult* r) {
            std::string_view n(PQcmdTuples(const_cast<PGresult*>(r)));
            std::int64_t value = 0;
            std::from_chars(n.data(), n.data() + n.size(), value);
            return value;
        });
    }

    Result<bool, StorageError> remember_request(std::string_view id, std::int64_t now_ms,
                                                std::int64_t until_ms) override {
        // Now and then one request also clears what has expired, and the oldest past the bound: batches of
        // four times what came in since, by the index, so the table stays near its bound whatever the
        // rate (and whatever another node does).
        if (m_remembered.fetch_add(1, std::memory_order_relaxed) % m_purge_every == m_purge_every - 1) {
            auto batch = static_cast<std::int64_t>(4 * m_purge_every);
            Args expired;
            expired.integer(now_ms).integer(batch);
            (void)run<Unit>(sql::PURGE_REQUESTS, expired, PGRES_COMMAND_OK,
                            [](const PGresult*) { return Unit{}; });
            Args oldest;
            oldest.integer(static_cast<std::int64_t>(m_max_remembered)).integer(batch);
            (void)run<Unit>(sql::TRIM_REQUESTS, oldest, PGRES_COMMAND_OK,
                            [](const PGresult*) { return Unit{}; });
        }
        Args a;
        a.text(id).integer(until_ms).integer(now_ms);
        return run<bool>(sql::REMEMBER_REQUEST, a, PGRES_COMMAND_OK, [](const PGresult* r) {
            return std::string_view(PQcmdTuples(const_cast<PGresult*>(r))) == "1";
        });
    }

    Result<bool, StorageError> update_password_hash(std::string_view email_key, std::string_view old_hash,
                                                    std::string_view new_hash) override {
        Args a;
        a.text(new_hash).text(email_key).text(old_hash);
        return run<bool>(sql::UPDATE_PASSWORD_HASH, a, PGRES_COMMAND_OK, [](const PGresult* r) {
            return std::string_view(PQcmdTuples(const_cast<PGresult*>(r))) == "1";
        });
    }

    bool shared() const override { return true; }

    Result<int, StorageError> count_attempt(std::string_view key, std::int64_t now_ms,
                                            std::int64_t window_ms) override {
        if (m_counted.fetch_add(1, std::memory_order_relaxed) % 1024 == 1023) {
            Args purge;
            purge.integer(now_ms - window_ms);
            (void)run<Unit>(sql::PURGE_ATTEMPTS, purge, PGRES_COMMAND_OK,
                            [](const PGresult*) { return Unit{}; });
        }
        Args a;
        a.text(key).integer(now_ms).integer(now_ms - window_ms);
        return run<int>(sql::COUNT_ATTEMPT, a, PGRES_TUPLES_OK,
                        [](const PGresult* r) { return static_cast<int>(to_int64(r, 0, 0).value_or(0)); });
    }

    Result<int, StorageError> attempts(std::string_view key, std::int64_t now_ms,
                                       std::int64_t window_ms) override {
        Args a;
        a.text(key).integer(now_ms - window_ms);
        return run<int>(sql::ATTEMPTS, a, PGRES_TUPLES_OK, [](const PGresult* r) {
            return PQntuples(r) == 0 ? 0 : static_cast<int>(to_int64(r, 0, 0).value_or(0));
        });
    }

    Result<Unit, StorageError> refund_attempt(std::string_view key, std::int64_t now_ms,
                                              std::int64_t window_ms) override {
        Args a;
        a.text(key).integer(now_ms - window_ms);
        return run<Unit>(sql::REFUND_ATTEMPT, a, PGRES_COMMAND_OK, [](const PGresult*) { return Unit{}; });
    }

    Result<Unit, StorageError> ping() override {
        return run<Unit>(sql::PING, Args{}, PGRES_TUPLES_OK, [](const PGresult*) { return Unit{}; });
    }

    Result<SqlRows, StorageError> execute(const char* sql, const std::vector<SqlArg>& args) override {
        Args a;
        for (const auto& arg : args) {
            if (auto* text = std::get_if<std::string_view>(&arg))
                a.text(*text);
            else
                a.integer(std::get<std::int64_t>(arg));
        }
        auto want = std::string_view(sql).rfind("SELECT", 0) == 0 ? PGRES_TUPLES_OK : PGRES_COMMAND_OK;
        return run<SqlRows>(sql, a, want, [](const PGresult* r) {
            SqlRows out;
            for (int row = 0; row < PQntuples(r); ++row) {
                auto& cells = out.rows.emplace_back();
                for (int col = 0; col < PQnfields(r); ++col)
                    cells.push_back(PQgetisnull(r, row, col)
                                        ? std::nullopt
                                        : std::optional<std::string>(PQgetvalue(r, row, col)));
            }
            std::string_view n(PQcmdTuples(const_cast<PGresult*>(r)));
            std::from_chars(n.data(), n.data() + n.size(), out.changed);
            return out;
        });
    }

private:
    // Every message from libpq about this connection: one about the URI may repeat it whole.
    StorageError error(PGconn* db, const char* what) const {
        auto e = error_of(db, what);
        e.what = without_password(std::move(e.what), m_conninfo);
        return e;
    }

    template <class T, class F>
    Result<T, StorageError> run(const char* sql, const Args& args, ExecStatusType want, F&& read) {
        auto conn = m_pool.borrow();
        if (!conn)
            return Failure{conn.busy() ? StorageError{"postgresql: no connection came free in time"}
                                       : m_connect_error.get()};
        auto values = args.pointers();
        auto deadline = std::chrono::steady_clock::now() + m_timeout + std::chrono::seconds(1);
        PgResult r(execute(conn->db, sql, args.size(), values.data(), deadline));
        if (!r.r || PQresultStatus(r.r) != want) {
            auto err = r.r ? error(conn->db, "query")
                           : StorageError{"postgresql query: no answer within " +
                                          std::to_string(m_timeout.count() / 1000 + 1) + " s"};
            // A dropped, silent or no longer writable server connection is not reused; the next call dials
            // again. A dropped or read-only one means the server went away or was demoted, so the idle ones
            // go with it.
            if (!r.r || PQstatus(conn->db) != CONNECTION_OK || server_lost(r.r)) conn.discard(r.r != nullptr);
            return Failure{err};
        }
        return T(read(r.r));
    }

    // PQexecParams would wait for a stalled server forever (the server's statement_timeout cannot fire in a
    // server that does not run), so the wait for the answer has a deadline of its own. nullptr when it
    // passed or the connection failed; the caller drops the connection then.
    static PGresult* execute(PGconn* db, const char* sql, int n, const char* const* values,
                             std::chrono::steady_clock::time_point deadline) {
        if (!PQsendQueryParams(db, sql, n, nullptr, values, nullptr, nullptr, 0)) return nullptr;
        while (true) {
            int flushed = PQflush(db);
            if (flushed < 0) return nullptr;
            if (flushed == 0 && !PQisBusy(db)) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{PQsocket(db), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return nullptr;
            if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(db))
                return nullptr;
        }
        // One statement, so one result, then the end marker.
        PGresult* result = PQgetResult(db);
        while (PGresult* extra = PQgetResult(db)) PQclear(extra);
        return result;
    }

    std::unique_ptr<PgConn> connect() {
        auto conn = std::make_unique<PgConn>();
        // Keywords before "dbname" give way to the same settings in the operator's URI.
        std::string connect_timeout =
            std::to_string(std::max<long long>(2, (m_timeout.count() + 999) / 1000));
        std::string statement_timeout = "-c statement_timeout=" + std::to_string(m_timeout.count()) +
                                        " -c lock_timeout=" + std::to_string(m_timeout.count());
        // Every request may write, so of the hosts a multi-host URI lists only the primary will do.
        const char* keys[] = {"connect_timeout", "options", "target_session_attrs", "dbname", nullptr};
        const char* values[] = {connect_timeout.c_str(), statement_timeout.c_str(), "read-write",
                                m_conninfo.c_str(), nullptr};
        conn->db = PQconnectdbParams(keys, values, 1);
        if (!conn->db || PQstatus(conn->db) != CONNECTION_OK) {
            m_connect_error.record(error(conn->db, "connect"));
            return nullptr;
        }
        return conn;
    }

    std::string m_conninfo;
    std::chrono::milliseconds m_timeout;
    std::size_t m_max_remembered;
    std::size_t m_purge_every;
    std::atomic<std::uint64_t> m_remembered{0};
    std::atomic<std::uint64_t> m_counted{0};
    LastConnectError m_connect_error{"postgresql: no connection"};
    ConnectionPool<PgConn> m_pool;
};

}  // namespace

Result<std::unique_ptr<Storage>, StorageError> open_postgres(const std::string& conninfo, int pool_size,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t max_remembered) {
    return open_backend<PostgresStorage>(conninfo, pool_size, timeout, max_remembered);
}

Result<std::unique_ptr<Storage>, StorageError> open_storage(const std::string& location, int pool_size,
                                                            std::chrono::milliseconds timeout,
                                                            std::size_t max_remembered) {
    if (location.rfind("sqlite:", 0) == 0) return open_sqlite(location.substr(7), pool_size, timeout);
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return open_postgres(location, pool_size, timeout, max_remembered);
    return Failure{StorageError{"database must be sqlite:<file> or postgresql://...; got another form"}};
}

}  // namespace corvane::server
