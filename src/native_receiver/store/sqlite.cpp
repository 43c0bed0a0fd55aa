/*
 * Wraps SQLite's handles in move-only owners and turns its result codes into Status and Result
 * values that carry its message. A Connection opens the database and prepares Statements, which
 * are bound, stepped and then reset for the next run. The transaction types run BEGIN through the
 * Connection and end it once, by commit or rollback. They keep a pointer to the Connection object
 * itself, so it must neither move nor go away while one is open.
 */
#include "native_receiver/store/sqlite.hpp"

#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "common/fault_injection.hpp"

namespace kestrova::sqlite {
namespace {

// Has to run right after the failed call, since another call on the same connection replaces the
// message.
std::string message_of(sqlite3* db, int code) {
    if (db != nullptr) {
        // errmsg speaks of the last failed call; a code given by the caller that is not the
        // connection's own (a misuse found before SQLite ran) falls back to its generic text.
        if (sqlite3_errcode(db) != SQLITE_OK) return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(code);
}

// SQLITE_ROW and SQLITE_DONE would count as failures here, which is why step() sorts its codes
// itself.
Status check(sqlite3* db, int code) {
    if (code == SQLITE_OK) return {};
    return fail(message_of(db, code));
}

}  // namespace

// Pointers given out by prepare_kept survive the move, because the kept statements sit on the heap
// and just their owners move.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), kept_(std::move(other.kept_)) {
    other.db_ = nullptr;
}

Connection::~Connection() { close(); }

// The old handle is closed before the new one is taken, or it would leak; the self-test keeps an
// object from closing its own handle.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        kept_ = std::move(other.kept_);
        other.db_ = nullptr;
    }
    return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
    // SQLite takes a C string: a NUL inside the path would silently name another file.
    if (sys::has_nul(path)) return fail(sys::nul_in_path_error().text());
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    flags |= mode == OpenMode::read_only ? SQLITE_OPEN_READONLY
                                         : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. Its message belongs to that
        // handle, so the text is copied before the close.
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close_v2(db);
        return fail(std::move(text));
    }
    // Codes now carry detail in their upper bits, which last_error_is_busy masks off.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Kept statements are finalized first, or they would hold the handle open after the close. A
// second call finds nothing to do.
void Connection::close() {
    kept_.clear();
    if (db_ != nullptr) {
        // v2: statements a caller still holds keep the handle alive until they are finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The copy supplies the ending NUL that sqlite3_exec needs and a view may lack. Outside a
// transaction, statements that ran before the failing one keep their effect.
Status Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (code == SQLITE_OK) return {};
    std::string message = error != nullptr ? std::string(error) : message_of(db_, code);
    sqlite3_free(error);
    return fail(std::move(message));
}

// Compiles the first statement in the text and ignores whatever follows it; exec is the one that
// runs several.
Result<Statement> Connection::prepare(std::string_view sql) {
    // Tested before the cast to int below, which would otherwise cut the length short.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(sqlite3_errstr(SQLITE_TOOBIG));
    }
    sqlite3_stmt* stmt = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(message_of(db_, code));
    }
    // Empty text or a lone comment compiles without an error but gives no statement.
    if (stmt == nullptr) return fail("statement is empty");
    return Statement(db_, stmt);
}

// Looks for exactly the same text, so a difference of one space makes a second entry. Two callers
// using the same text get the same statement and must not interleave their steps.
Result<Statement*> Connection::prepare_kept(std::string_view sql) {
    for (auto& [text, statement] : kept_) {
        if (text == sql) {
            // Without the last use's bindings, which may name texts that are gone.
            statement->reset();
            sqlite3_clear_bindings(statement->stmt_);
            return statement.get();
        }
    }
    auto prepared = prepare(sql);
    if (!prepared) return fail(std::move(prepared.error()));
    // Each statement has its own allocation, so pointers handed out earlier stay valid when the
    // vector grows.
    kept_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
    return kept_.back().second.get();
}

// Thirty days are 2592000000 ms, more than an int holds, and are cut to 2147483647. Zero turns the
// waiting off.
Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    const int value = ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                            : static_cast<int>(ms);
    return check(db_, sqlite3_busy_timeout(db_, value));
}

// SQLite's option is the negative one, no checkpoint on close, so enabled is passed as 0.
Status Connection::set_checkpoint_on_close(bool enabled) {
    int applied = -1;
    return check(db_, sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, &applied));
}

namespace {

void contains_text(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL || sqlite3_value_type(values[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its size, because fetching may convert the value and change its
    // length in bytes.
    const auto* text = sqlite3_value_text(values[0]);
    const auto text_size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
    const auto* part = sqlite3_value_text(values[1]);
    const auto part_size = static_cast<std::size_t>(sqlite3_value_bytes(values[1]));
    // The values are not NULL at this point, so a null pointer means the conversion ran out of
    // memory.
    if (text == nullptr || part == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // An empty part is found in any text and gives 1.
    sqlite3_result_int(context, ::memmem(text, text_size, part, part_size) != nullptr ? 1 : 0);
}

}  // namespace

Status Connection::define_contains_text() {
    return check(db_, sqlite3_create_function_v2(db_, "contains_text", 2,
                                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                 &contains_text, nullptr, nullptr, nullptr));
}

constexpr int work_budget_step = 1000;

// The division rounds down: 2500 operations leave 2, so two callbacks pass and the third, at about
// 3000, stops the statement. A connection has one progress handler, so a second budget replaces
// the first, and ending either removes it.
WorkBudget::WorkBudget(Connection& connection, std::uint64_t operations)
    : db_(connection.db_), left_(operations / work_budget_step) {
    sqlite3_progress_handler(db_, work_budget_step, &WorkBudget::on_progress, this);
}

// SQLite holds a pointer to this object, so the handler has to go with it, and the connection must
// still be open then.
WorkBudget::~WorkBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int WorkBudget::on_progress(void* budget) {
    auto& self = *static_cast<WorkBudget*>(budget);
    if (self.left_ > 0) {
        --self.left_;
        return 0;
    }
    // Stays set, so later statements under the same budget are stopped at their first callback
    // too.
    self.exhausted_ = true;
    return 1;
}

// SQLite can roll back by itself after some errors; this asks for its actual state, which
// rollback() and end() rely on.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::last_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_MISUSE);
}

bool Connection::last_error_is_busy() const {
    if (db_ == nullptr) return false;
    // SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    const int primary = sqlite3_errcode(db_) & 0xff;  // extended codes are on
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string Connection::file_name() const {
    const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
    return name != nullptr ? std::string(name) : std::string();
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        finalize();
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.db_ = nullptr;
        other.stmt_ = nullptr;
    }
    return *this;
}

// The result of sqlite3_finalize repeats the last step's failure and is dropped. Clearing the
// pointers makes a second call harmless.
void Statement::finalize() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_ = nullptr;
}

std::string Statement::error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "statement is closed"; }

// Binding fails on a statement that has been stepped and not reset, so reset() belongs between two
// runs.
Status Statement::bind_int64(int index, std::int64_t value) {
    return check(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
    return check(db_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check(db_, sqlite3_bind_null(stmt_, index)); }

namespace {

// SQLite binds a null pointer as NULL, and an empty view may have one: it is still text.
const char* text_pointer(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

}  // namespace

Status Statement::bind_text(int index, std::string_view text) {
    return check(db_, sqlite3_bind_text64(stmt_, index, text_pointer(text), text.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}

Status Statement::bind_text_unowned(int index, std::string_view text) {
    return check(db_, sqlite3_bind_text64(stmt_, index, text_pointer(text), text.size(), SQLITE_STATIC,
                                          SQLITE_UTF8));
}

Result<bool> Statement::step() {
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(message_of(db_, code));
}

// A plain write finishes at the first step; one with a RETURNING clause gives rows that have to be
// stepped past.
Status Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
    }
}

void Statement::reset() {
    // The error of a failed step was reported by step(); reset repeats it, so it is dropped.
    sqlite3_reset(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask before reading the column as another type: after a conversion SQLite no longer defines what
// the type is.
ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

// As in contains_text, the text comes before its size. The size is given explicitly, so text with
// a NUL inside stays whole.
std::string_view Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

// The object is made after BEGIN has succeeded, so a failed begin, such as one inside an open
// transaction, leaves nothing behind that would roll back the outer one.
Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& connection) {
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return fail(std::move(begun.error()));
    return ImmediateTransaction(connection);
}

Status ImmediateTransaction::commit() {
    if (connection_ == nullptr) return fail("transaction has already ended");
    Connection& connection = *connection_;
    auto committed = connection.exec("COMMIT");
    if (!committed) {
        // A failed COMMIT may leave the transaction open (SQLITE_BUSY) or already rolled back.
        rollback();
        return committed;
    }
    // Keeps the destructor from rolling back after a successful commit.
    connection_ = nullptr;
    return {};
}

// ROLLBACK outside a transaction is an error, hence the test. The pointer is cleared whatever the
// outcome, so it is tried once.
void ImmediateTransaction::rollback() {
    if (connection_ == nullptr) return;
    if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
}

Result<ReadTransaction> ReadTransaction::begin(Connection& connection) {
    if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) return fail(std::move(begun.error()));
    return ReadTransaction(connection);
}

void ReadTransaction::end() {
    if (connection_ == nullptr) return;
    if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
}

}  // namespace kestrova::sqlite
