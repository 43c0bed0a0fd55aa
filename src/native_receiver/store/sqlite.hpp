#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements with numbered
// bound parameters, and transactions that roll back on every path that does not commit.
// Nothing outside this folder talks to SQLite directly. Error texts are SQLite's own message
// ("database is locked", "no such table: x"); callers put their action in front of it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::sqlite {

enum class OpenMode {
    // Read-write, created when missing, URI names allowed, no per-connection mutex: a
    // connection is used by one thread only.
    read_write_create,
    read_only,
};

enum class ColumnType { integer, real, text, blob, null };

class Statement;

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static Result<Connection> open(const std::filesystem::path& path,
                                   OpenMode mode = OpenMode::read_write_create);

    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements separated by semicolons; rows they give are dropped.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement prepared at the first call with this text and kept, reset, for the next
    // ones until the connection closes: a write whose triggers are large compiles them once
    // per connection instead of once per write. Valid until the connection closes; reset it
    // after use.
    Result<Statement*> prepare_kept(std::string_view sql);

    Status set_busy_timeout(std::chrono::milliseconds timeout);
    // Whether closing the last connection folds the write-ahead log into the database file.
    Status set_checkpoint_on_close(bool enabled);

    // Defines contains_text(text, part) on this connection: 1 when `part` occurs in `text`, byte
    // for byte, else 0 (NULL when either is NULL). For valid UTF-8 it answers as instr(text, part)
    // > 0 does, without instr's counting of characters at every position.
    Status define_contains_text();

    // Inside an explicit transaction (BEGIN ... not yet ended).
    bool in_transaction() const;
    // SQLite's message for the last failed call on this connection.
    std::string last_error() const;
    // Whether the last failed call failed on another connection's lock (SQLITE_BUSY or
    // SQLITE_LOCKED): worth trying again once that lock may be gone.
    bool last_error_is_busy() const;
    // The absolute name of the main database file ("" for a temporary database).
    std::string file_name() const;

    // Closes now; a transaction still open is rolled back by SQLite.
    void close();

private:
    friend class WorkBudget;
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> kept_;
};

// While it lives, the connection's statements may run about `operations` operations of SQLite's
// virtual machine in all (counted a thousand at a time); the step that goes beyond fails
// ("interrupted"), and `exhausted()` then tells this budget, not a fault, from the failure.
// For trying a cheaper way to an answer first, and then another one.
class WorkBudget {
public:
    WorkBudget(Connection& connection, std::uint64_t operations);
    ~WorkBudget();
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

    bool exhausted() const { return exhausted_; }

private:
    static int on_progress(void* budget);

    sqlite3* db_;
    std::uint64_t left_;  // thousands of operations
    bool exhausted_ = false;
};

// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...), columns from 0.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
        other.db_ = nullptr;
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept;
    ~Statement() { finalize(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_null(int index);
    // Copies the text; it may go away right after the call.
    Status bind_text(int index, std::string_view text);
    // Binds without copying: the text must stay alive and unchanged until the statement has
    // been stepped to its end or reset. For hot loops over rows.
    Status bind_text_unowned(int index, std::string_view text);

    // True when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps until the statement has finished, dropping any rows.
    Status run();
    // Ready for the next run with new bindings; the bindings themselves stay until rebound.
    void reset();

    int column_count() const;
    ColumnType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    // The column's bytes as text (a number is converted, a null is empty); valid until the
    // next step, reset or column access of another type on this column.
    std::string_view column_text(int column) const;

    void finalize();

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::string error() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// "BEGIN IMMEDIATE": the write lock is taken at the start, so the transaction never has to
// upgrade a read lock half way. Unless committed, it is rolled back when it goes out of scope.
class ImmediateTransaction {
public:
    ImmediateTransaction(ImmediateTransaction&& other) noexcept
        : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction() { rollback(); }
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

    static Result<ImmediateTransaction> begin(Connection& connection);

    // "COMMIT". On failure the transaction is rolled back when the connection is still inside
    // it, and the error is SQLite's message of the commit.
    Status commit();
    // "ROLLBACK" when still inside the transaction; its own failure is ignored.
    void rollback();

private:
    explicit ImmediateTransaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;  // null once ended
};

// A deferred read transaction ("BEGIN DEFERRED"): every read inside it sees the snapshot fixed
// by its first read. It writes nothing and always ends with "ROLLBACK".
class ReadTransaction {
public:
    ReadTransaction(ReadTransaction&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ~ReadTransaction() { end(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    static Result<ReadTransaction> begin(Connection& connection);
    void end();

private:
    explicit ReadTransaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;
};

}  // namespace kestrova::sqlite
