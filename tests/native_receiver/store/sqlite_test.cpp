/*
 * Tests the SQLite wrapper against real database files: binding and reading, kept statements,
 * error texts, transactions and work budgets. The fixture opens one connection with a small table,
 * and tests about locking or snapshots open a second one on the same path. Step results have two
 * layers, an error or a flag for whether there is a row. Transactions and budgets end with their
 * scope, so the inner blocks decide when a rollback happens or a limit is lifted.
 */
#include "native_receiver/store/sqlite.hpp"

#include <gtest/gtest.h>

#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::sqlite {
namespace {

using kestrova::native_receiver::testing::error_of;
using kestrova::native_receiver::testing::query_one;
using kestrova::testing::ScratchFolder;

// Members are built in the order they are declared and destroyed in reverse. The path can
// therefore use the folder, and the connection closes before the folder goes away.
class Sqlite : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(path);
        ASSERT_TRUE(opened) << opened.error();
        connection = std::move(*opened);
        // STRICT makes the INTEGER column refuse text that is not a number. In an ordinary table
        // SQLite would store it as it is, and the type error tested below would not occur.
        ASSERT_TRUE(connection.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL) STRICT"));
    }
    Status insert(std::string_view key, std::int64_t value) {
        auto statement = connection.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
        if (!statement) return fail(statement.error());
        // Each later step runs only if the one before succeeded, so the first error is the one
        // returned, with its message unchanged.
        Status done = statement->bind_text(1, key);
        if (done) done = statement->bind_int64(2, value);
        if (done) done = statement->run();
        return done;
    }
    // The count goes by the file's path and not through the fixture's connection, so it tells what
    // was committed.
    std::string count() { return query_one(path, "SELECT count(*) FROM t"); }

    ScratchFolder scratch;
    std::filesystem::path path = scratch / "t.sqlite3";
    Connection connection;
};

TEST_F(Sqlite, StatementsBindNumberedParametersAndReadColumns) {
    // The key looks like the end of a statement. Bound as a parameter it stays a value, and the
    // table is still there to read it back.
    ASSERT_TRUE(insert("a'; DROP TABLE t; --", 7));
    auto statement = connection.prepare("SELECT k, v, NULL FROM t WHERE v = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_int64(1, 7));
    // The outer star unwraps the result and would be invalid on an error. The value inside is true
    // for a row and false after the last one.
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(statement->column_text(0), "a'; DROP TABLE t; --");
    EXPECT_EQ(statement->column_int64(1), 7);
    EXPECT_EQ(statement->column_type(0), ColumnType::text);
    EXPECT_EQ(statement->column_type(2), ColumnType::null);
    EXPECT_FALSE(*statement->step());

    // An empty view without storage is still an empty text, never NULL.
    auto kind = connection.prepare("SELECT typeof(?1), typeof(?2)");
    ASSERT_TRUE(kind);
    // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
    // Both ways of binding have to guard against that, so typeof is asked for each.
    ASSERT_TRUE(kind->bind_text(1, std::string_view()));
    ASSERT_TRUE(kind->bind_text_unowned(2, std::string_view()));
    ASSERT_TRUE(*kind->step());
    EXPECT_EQ(kind->column_text(0), "text");
    EXPECT_EQ(kind->column_text(1), "text");
}

// A kept statement comes back at each call with its text: reset, without the last bindings,
// and following the table's rows as they are; another text is another statement.
TEST_F(Sqlite, KeptStatementsAreReusedResetAndUnbound) {
    ASSERT_TRUE(insert("a", 1));
    ASSERT_TRUE(insert("b", 2));
    auto first = connection.prepare_kept("SELECT k, ?1 FROM t ORDER BY k");
    ASSERT_TRUE(first) << first.error();
    // The 5 is bound so that there is something to forget: the second call must find this
    // parameter unbound.
    ASSERT_TRUE((*first)->bind_int64(1, 5));
    auto row = (*first)->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*first)->column_text(0), "a");

    // Left in the middle of its rows: the next call starts it again.
    ASSERT_TRUE(insert("0", 3));
    auto again = connection.prepare_kept("SELECT k, ?1 FROM t ORDER BY k");
    ASSERT_TRUE(again) << again.error();
    // The same pointer comes back, so two users of one text share one statement and the later call
    // takes it away from the earlier one.
    EXPECT_EQ(*again, *first);
    row = (*again)->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*again)->column_text(0), "0");
    // An unbound parameter reads as NULL in SQLite, which shows that the 5 from the first use is
    // gone.
    EXPECT_EQ((*again)->column_type(1), ColumnType::null);
    (*again)->reset();

    auto other = connection.prepare_kept("SELECT count(*) FROM t");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *first);
    // A text that does not compile is reported as an error by the call itself, not by a later
    // step.
    EXPECT_FALSE(connection.prepare_kept("SELECT nothing FROM nowhere"));
    // Moved, the connection keeps them; closed, it finalizes them (the sanitizer's leak check).
    Connection moved = std::move(connection);
    auto after_move = moved.prepare_kept("SELECT count(*) FROM t");
    ASSERT_TRUE(after_move);
    // The pointer is unchanged by the move, so a statement obtained before it can still be used
    // through the new owner.
    EXPECT_EQ(*after_move, *other);
    // Closing finalizes the kept statements, so none of the pointers obtained above may be used
    // after this.
    moved.close();
}

TEST_F(Sqlite, ErrorsCarrySqliteMessages) {
    EXPECT_EQ(error_of(connection.prepare("SELECT * FROM missing")), "no such table: missing");
    ASSERT_TRUE(insert("a", 1));
    EXPECT_EQ(error_of(insert("a", 2)), "UNIQUE constraint failed: t.k");
    auto statement = connection.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, "b"));
    ASSERT_TRUE(statement->bind_text(2, "not a number"));
    // Both binds succeed, as a parameter has no type of its own. The column's type is checked when
    // the row is stored, so the error comes from run.
    EXPECT_EQ(error_of(statement->run()), "cannot store TEXT value in INTEGER column t.v");
    // SQLite creates a missing file but not missing folders, so this open fails.
    EXPECT_EQ(error_of(Connection::open(scratch / "no/such/folder/x.sqlite3")), "unable to open database file");
    // The length 3 keeps the NUL and the y in the string. Passed on as a C string the name would
    // end at x, and another file would be opened without a word.
    EXPECT_EQ(error_of(Connection::open(std::string("x\0y", 3))), "file name contained an unexpected NUL byte");
}

TEST_F(Sqlite, ImmediateTransactionRollsBackUnlessCommitted) {
    {
        // The transaction lives in this block and is not committed, so leaving the block has to
        // undo the insert.
        auto transaction = ImmediateTransaction::begin(connection);
        ASSERT_TRUE(transaction);
        EXPECT_TRUE(connection.in_transaction());
        ASSERT_TRUE(insert("a", 1));
    }
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(count(), "0");

    auto transaction = ImmediateTransaction::begin(connection);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(insert("b", 2));
    ASSERT_TRUE(transaction->commit());
    EXPECT_EQ(count(), "1");
}

TEST_F(Sqlite, SecondWriterWaitsThenFailsWithBusy) {
    auto other = Connection::open(path);
    ASSERT_TRUE(other);
    // The short timeout keeps the test quick: the second writer waits this long for the lock and
    // then gives up.
    ASSERT_TRUE(other->set_busy_timeout(std::chrono::milliseconds(50)));
    auto holding = ImmediateTransaction::begin(connection);
    ASSERT_TRUE(holding);
    // An immediate transaction takes the write lock when it begins, so the conflict shows here and
    // not at a first write. The failed begin must leave no transaction open on that connection.
    EXPECT_EQ(error_of(ImmediateTransaction::begin(*other)), "database is locked");
    EXPECT_FALSE(other->in_transaction());
}

TEST_F(Sqlite, ReadTransactionKeepsItsSnapshot) {
    // In WAL mode a writer can commit while another connection holds a read transaction. With a
    // rollback journal the open reader would block that commit.
    ASSERT_TRUE(connection.exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(insert("a", 1));
    auto reader = Connection::open(path);
    ASSERT_TRUE(reader);
    const auto read_count = [&] {
        auto statement = reader->prepare("SELECT count(*) FROM t");
        EXPECT_TRUE(statement && *statement->step());
        return statement->column_int64(0);
    };
    {
        auto snapshot = ReadTransaction::begin(*reader);
        ASSERT_TRUE(snapshot);
        // This first count settles which state the transaction sees. The insert after it is
        // committed, yet the next count on the same connection has to stay at 1.
        EXPECT_EQ(read_count(), 1);
        ASSERT_TRUE(insert("b", 2));
        EXPECT_EQ(read_count(), 1);
    }
    EXPECT_FALSE(reader->in_transaction());
    EXPECT_EQ(read_count(), 2);
}

// A budget stops only the work beyond it, tells that it did, and leaves the read transaction
// (its snapshot) open for another way to the answer; gone, it stops nothing.
TEST_F(Sqlite, WorkBudgetInterruptsOnlyWhatGoesBeyondIt) {
    // The rows hold the numbers 1 to 20000. The multiples of 3 among them are 3 times 1 to 6666,
    // and their sum is 3 * 6666 * 6667 / 2 = 66'663'333.
    ASSERT_TRUE(connection.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                                "INSERT INTO t (k, v) SELECT 'k' || i, i FROM n"));
    auto snapshot = ReadTransaction::begin(connection);
    ASSERT_TRUE(snapshot);
    // There is no index on v, so the query walks the whole table, which gives a budget something
    // to interrupt. The statement is local and is finalized before the lambda returns, also after
    // an interrupt.
    const auto sum = [&]() -> Result<std::int64_t> {
        auto statement = connection.prepare("SELECT sum(v) FROM t WHERE v % 3 = 0");
        if (!statement) return fail(statement.error());
        auto row = statement->step();
        if (!row) return fail(row.error());
        return statement->column_int64(0);
    };
    {
        const WorkBudget budget(connection, 10'000);
        EXPECT_EQ(error_of(sum()), "interrupted");
        EXPECT_TRUE(budget.exhausted());
    }
    // An interrupted SELECT does not end its transaction, so the caller can try another query on
    // the same snapshot.
    EXPECT_TRUE(connection.in_transaction());
    {
        // The first budget is gone before this one begins, so its exhausted limit must not carry
        // over. This one is large enough for the whole scan.
        const WorkBudget budget(connection, 10'000'000);
        EXPECT_EQ(sum().value_or(-1), 66'663'333);
        EXPECT_FALSE(budget.exhausted());
    }
    EXPECT_EQ(sum().value_or(-1), 66'663'333);
}

}  // namespace
}  // namespace kestrova::sqlite
