// storage/DatabaseStream.h: stores and retrievals with their retries and errors.

#include "storage/tests/SqliteTool.h"

#include "storage/DatabaseErrors.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/SQLite/SQLiteException.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace holvex::sql_fundamentals;
using namespace std::chrono_literals;
using Poco::Data::Keywords::now;
using storage_tests::InstalledReporter;
using storage_tests::RecordedPauses;
using testing_support::TemporaryDirectory;
using storage_tests::countRows;
using storage_tests::linesContaining;
using storage_tests::messages;
using storage_tests::querySqlite;
using testing_support::LogCapture;

namespace storage_tests {

/// An entity that overrides nothing.
class Bare : public Entity {};

/// An entity whose operations the test scripts; it records what it saw.
class Scripted : public Entity {
public:
    struct Record {
        int stores = 0;
        int retrieves = 0;
        int removes = 0;
        int notifications = 0;
        std::vector<bool> lockHeld;
    };

    std::function<EntityOperationResult(DatabaseSession&, int attempt)> onStore = [](DatabaseSession&, int) {
        return EntityOperationResult{DatabaseOperationResult::Inserted, ""};
    };
    std::function<EntityOperationResult(DatabaseSession&)> onRetrieve = [](DatabaseSession&) {
        return EntityOperationResult{DatabaseOperationResult::Retrieved, ""};
    };
    std::function<void(DatabaseSession&)> onRemove = [](DatabaseSession&) {};
    std::function<bool(DatabaseSession&)> onExists = [](DatabaseSession&) { return true; };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    EntityOperationResult retrieve(DatabaseSession& session) override
    {
        ++record->retrieves;
        return onRetrieve(session);
    }
    EntityOperationResult store(DatabaseSession& session) const override
    {
        record->lockHeld.push_back(session.holdsWriteLock());
        return onStore(session, record->stores++);
    }
    void remove(DatabaseSession& session) const override
    {
        ++record->removes;
        record->lockHeld.push_back(session.holdsWriteLock());
        onRemove(session);
    }
    bool exists(DatabaseSession& session) const override { return onExists(session); }
    void notifyChanged() const override { ++record->notifications; }
};

/// Rows of the table t, inserted one statement at a time; counted by retrieve and exists.
class Rows : public Entity {
public:
    explicit Rows(std::vector<int> values = {}) : values(std::move(values)) {}

    EntityOperationResult retrieve(DatabaseSession& session) override
    {
        count = countRows(session, "t");
        return {DatabaseOperationResult::Retrieved, ""};
    }
    EntityOperationResult store(DatabaseSession& session) const override
    {
        for (int value : values) {
            WriteStatement statement(session);
            statement << "INSERT INTO t VALUES (" << value << ");", now;
        }
        return {DatabaseOperationResult::Inserted, ""};
    }
    bool exists(DatabaseSession& session) const override { return countRows(session, "t") > 0; }

    std::vector<int> values;
    std::uint32_t count = 0;
};

} // namespace storage_tests

using storage_tests::Bare;
using storage_tests::Rows;
using storage_tests::Scripted;

namespace {

struct StreamTest : ::testing::Test {
    StreamTest() { querySqlite(path, "CREATE TABLE t(x INTEGER UNIQUE);"); }

    std::vector<std::string> databaseLines() const { return messages(capture, "Database"); }

    TemporaryDirectory folder;
    std::string path = folder.file("stream.db");
    DatabaseSession session{"S", path, 1000ms};
    RecordedPauses pauses;
    LogCapture capture;
};

EntityOperationResult lockedFailure(DatabaseSession&, int)
{
    throw Poco::Data::SQLite::DBLockedException("database is locked");
}

} // namespace

TEST_F(StreamTest, StoreRetriesWhileLockedAndTakesTheLockForEachAttempt)
{
    Scripted entity;
    entity.onStore = [](DatabaseSession& s, int attempt) {
        return attempt < 2 ? lockedFailure(s, attempt) : EntityOperationResult{DatabaseOperationResult::Inserted, ""};
    };

    session.store(entity);

    EXPECT_EQ(entity.record->stores, 3);
    EXPECT_EQ(entity.record->lockHeld, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(entity.record->notifications, 1);
    EXPECT_FALSE(session.holdsWriteLock());
    EXPECT_EQ(pauses.pauses(), (std::vector<std::chrono::milliseconds>{10ms, 10ms}));
    const auto retries = linesContaining(messages(capture), "The function 'DatabaseStream::store S' invocation failed. It has retried ");
    ASSERT_EQ(retries.size(), 2U) << capture.dump();
    EXPECT_EQ(retries[0].rfind("The function 'DatabaseStream::store S' invocation failed. It has retried 0/5 times. ", 0), 0U);
    EXPECT_EQ(retries[1].rfind("The function 'DatabaseStream::store S' invocation failed. It has retried 1/5 times. ", 0), 0U);
    EXPECT_EQ(linesContaining(databaseLines(), "Taking store write lock for session 'S'.").size(), 3U);
    EXPECT_EQ(linesContaining(databaseLines(), "Released store write lock for session 'S'.").size(), 3U);
}

TEST_F(StreamTest, StoreThatStaysLockedGivesUpAfterFiveRetriesWithTheTranslatedError)
{
    InstalledReporter reporter;
    Scripted entity;
    entity.onStore = lockedFailure;

    try {
        session.store(entity);
        FAIL() << "stored";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Unexpected DB error while storing storage_tests::Scripted.");
        EXPECT_NE(error.rootException().find("database is locked"), std::string::npos);
    }
    EXPECT_EQ(entity.record->stores, 6);
    EXPECT_EQ(entity.record->notifications, 0);
    EXPECT_FALSE(session.holdsWriteLock());
    EXPECT_EQ(pauses.pauses().size(), 5U);
    const auto warnings = linesContaining(messages(capture), "invocation failed. It has retried ");
    ASSERT_EQ(warnings.size(), 6U);
    for (std::size_t attempt = 0; attempt < warnings.size(); ++attempt) {
        EXPECT_NE(warnings[attempt].find("retried " + std::to_string(attempt) + "/5 times."), std::string::npos);
    }
    const auto calls = reporter->calls();
    ASSERT_EQ(calls.size(), 12U);
    EXPECT_EQ(calls[0], "gate S");
    EXPECT_EQ(calls[1], "access S store: DB locked: database is locked");
}

TEST_F(StreamTest, OnlyWritesThatChangedDataAreAnnounced)
{
    const std::pair<DatabaseOperationResult, int> cases[] = {
        {DatabaseOperationResult::None, 0},    {DatabaseOperationResult::AlreadyUpToDate, 0},
        {DatabaseOperationResult::Inserted, 1}, {DatabaseOperationResult::Updated, 1},
        {DatabaseOperationResult::Removed, 1},
    };
    for (const auto& [result, notifications] : cases) {
        Scripted entity;
        entity.onStore = [result = result](DatabaseSession&, int) { return EntityOperationResult{result, ""}; };
        session.store(entity);
        EXPECT_EQ(entity.record->notifications, notifications) << toString(result);
    }
}

TEST_F(StreamTest, FailedResultsBecomeErrorsWithTheEntitysMessageWithoutRetry)
{
    Scripted entity;
    entity.onRetrieve = [](DatabaseSession&) {
        return EntityOperationResult{DatabaseOperationResult::MissingEntity, "No row for key 7."};
    };
    entity.onStore = [](DatabaseSession&, int) {
        return EntityOperationResult{DatabaseOperationResult::NoRecordsModified, "Nothing changed for key 7."};
    };

    try {
        session.retrieve(entity);
        ADD_FAILURE() << "retrieved";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "No row for key 7.");
    }
    try {
        session.store(entity);
        ADD_FAILURE() << "stored";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Nothing changed for key 7.");
    }

    EXPECT_EQ(entity.record->retrieves, 1);
    EXPECT_EQ(entity.record->stores, 1);
    EXPECT_EQ(entity.record->notifications, 0);
    EXPECT_TRUE(pauses.pauses().empty());
    const auto warnings = linesContaining(messages(capture), "invocation failed with a non-retry error. Will not retry. ");
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].rfind("The function 'DatabaseStream::retrieve S' invocation failed with a non-retry error. Will not retry. ", 0), 0U);
    EXPECT_EQ(warnings[1].rfind("The function 'DatabaseStream::store S' invocation failed with a non-retry error. Will not retry. ", 0), 0U);
}

TEST_F(StreamTest, UnimplementedOperationsThrowLogicErrorsThatPassUnlogged)
{
    Bare bare;
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { session.retrieve(bare); }, "Entity 'storage_tests::Bare' does not implement retrieve."},
        {[&] { session.store(bare); }, "Entity 'storage_tests::Bare' does not implement store."},
        {[&] { deleteEntry(session, bare); }, "Entity 'storage_tests::Bare' does not implement remove."},
        {[&] { hasEntry(session, bare); }, "Entity 'storage_tests::Bare' does not implement exists."},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), text);
        }
    }
    EXPECT_TRUE(linesContaining(messages(capture), "invocation failed").empty()) << capture.dump();
    EXPECT_TRUE(linesContaining(messages(capture), "DB error").empty()) << capture.dump();
    EXPECT_FALSE(session.holdsWriteLock());
}

TEST_F(StreamTest, NestedStoresOnOneSessionShareTheOuterLock)
{
    Scripted inner;
    Scripted outer;
    outer.onStore = [&inner](DatabaseSession& s, int) {
        s.store(inner).storeMoved(Scripted(inner));
        return EntityOperationResult{DatabaseOperationResult::Updated, ""};
    };

    session.store(outer);

    EXPECT_EQ(outer.record->lockHeld, std::vector<bool>{true});
    EXPECT_EQ(inner.record->lockHeld, (std::vector<bool>{true, true}));
    EXPECT_EQ(databaseLines(), (std::vector<std::string>{"Taking store write lock for session 'S'.",
                                                        "Released store write lock for session 'S'."}));
}

TEST_F(StreamTest, AGuardThatCouldNotTakeTheLockLeavesTheHoldersLock)
{
    session.acquireWriteLock();
    EXPECT_THROW(DatabaseSessionLockGuard("Second guard", session), GeneralDatabaseError);
    EXPECT_TRUE(session.holdsWriteLock());
    EXPECT_TRUE(linesContaining(databaseLines(), "Released").empty()) << capture.dump();
    session.releaseWriteLock();
}

TEST_F(StreamTest, AStoreThatFailsHalfwayLeavesNoPartialRows)
{
    for (const bool inTransaction : {false, true}) {
        querySqlite(path, "DELETE FROM t;");
        if (inTransaction) {
            session.begin();
            session.store(Rows({1}));
        }
        // The third insert repeats a value of the unique column.
        EXPECT_THROW(session.store(Rows({10, 11, 10})), GeneralDatabaseError);
        EXPECT_FALSE(session.holdsWriteLock());
        EXPECT_EQ(session.isTransaction(), inTransaction);
        EXPECT_EQ(querySqlite(path, "SELECT group_concat(x) FROM t;"), inTransaction ? "1" : "");
        if (inTransaction) {
            session.store(Rows({2}));
            session.commit();
            EXPECT_EQ(querySqlite(path, "SELECT group_concat(x) FROM t;"), "1,2");
        }
    }
}

TEST_F(StreamTest, AWriteWhoseCommitIsRefusedInsideALongerTransactionFailsInsteadOfPassingForDone)
{
    Scripted removal;
    removal.onRemove = [](DatabaseSession& target) {
        WriteStatement statement(target);
        statement << "INSERT INTO t VALUES (7);", now;
    };
    const std::vector<std::pair<std::string, std::function<void()>>> writes{
        {"store", [&] { session.store(Rows({1})); }},
        {"delete", [&] { deleteEntry(session, removal); }},
    };
    for (const auto& [operation, write] : writes) {
        SCOPED_TRACE(operation);
        session.begin();
        // A reader's shared lock lets the write in but refuses its commit.
        storage_tests::HeldTransaction reader(path, "BEGIN; SELECT COUNT(*) FROM t;");
        EXPECT_THROW(write(), GeneralDatabaseError);
        EXPECT_FALSE(session.holdsWriteLock());
        reader.release();
        // The failed write is not left in the transaction for a later commit to keep.
        ASSERT_TRUE(session.isTransaction());
        session.commit();
        EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "0");
    }
    EXPECT_EQ(removal.record->notifications, 0);
    EXPECT_EQ(linesContaining(messages(capture), "'DatabaseStream::store S' invocation failed. It has retried 5/5").size(),
              1U);
}

TEST_F(StreamTest, DeleteTakesTheLockUnlessHeldAndGivesItBackOnFailure)
{
    InstalledReporter reporter;
    Scripted entity;
    deleteEntry(session, entity);
    EXPECT_EQ(entity.record->lockHeld, std::vector<bool>{true});
    EXPECT_EQ(entity.record->notifications, 1);
    EXPECT_EQ(databaseLines(), (std::vector<std::string>{"Taking delete write lock for session 'S'.",
                                                        "Released delete write lock for session 'S'."}));

    capture.clear();
    session.acquireWriteLock();
    deleteEntry(session, entity);
    EXPECT_TRUE(session.holdsWriteLock());
    EXPECT_TRUE(databaseLines().empty()) << capture.dump();
    EXPECT_EQ(linesContaining(messages(capture), "Executing 'Releasing Delete Write Lock for session S'.").size(), 1U);
    session.releaseWriteLock();

    entity.onRemove = [](DatabaseSession&) { throw Poco::Data::SQLite::TableNotFoundException("no such table: u"); };
    try {
        deleteEntry(session, entity);
        ADD_FAILURE() << "deleted";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Unexpected DB error while deleting storage_tests::Scripted.");
    }
    EXPECT_FALSE(session.holdsWriteLock());
    EXPECT_EQ(entity.record->notifications, 2);
    EXPECT_EQ(reporter->calls(),
              (std::vector<std::string>{"gate S", "access S delete: Table not found: no such table: u"}));
}

TEST_F(StreamTest, HasEntryAnswersFalseOnDatabaseErrorsAfterOneErrorLine)
{
    InstalledReporter reporter(false);
    Scripted entity;
    EXPECT_TRUE(hasEntry(session, entity));
    entity.onExists = [](DatabaseSession&) -> bool { throw Poco::Data::SQLite::InvalidSQLStatementException("bad"); };

    EXPECT_FALSE(hasEntry(session, entity));

    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1U) << capture.dump();
    EXPECT_EQ(lines[0].rfind("Unexpected DB error while testing for existence of 'storage_tests::Scripted'. Exception: ", 0), 0U);
    // The gate said no: nothing was sent.
    EXPECT_EQ(reporter->calls(), std::vector<std::string>{"gate S"});
}

TEST(MalformedImage, RecognisesCorruptFileReportsInAnyLetterCase)
{
    const std::pair<std::shared_ptr<Poco::Exception>, bool> cases[] = {
        {std::make_shared<Poco::Exception>("The database disk image is malformed"), true},
        {std::make_shared<Poco::Data::DataException>("Step failed", "the database disk image is malformed here"), true},
        {std::make_shared<Poco::Exception>("THE DATABASE DISK IMAGE IS MALFORMED"), true},
        {std::make_shared<Poco::Data::SQLite::CorruptImageException>("page 3"), true},
        {std::make_shared<Poco::Exception>("database disk image is damaged"), false},
        {std::make_shared<Poco::Data::SQLite::DBLockedException>("database is locked"), false},
    };
    for (const auto& [error, malformed] : cases) {
        EXPECT_EQ(isMalformedImageError(*error), malformed) << error->displayText();
    }
}

TEST(MalformedImage, ACorruptedFileGivesTheMalformedErrorAndHasEntryLogsIt)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("corrupt.db");
    querySqlite(path, "CREATE TABLE t(x TEXT);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                      " INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    const std::string dd = "dd if=/dev/zero of='" + path + "' bs=4096 seek=2 count=8 conv=notrunc status=none";
    ASSERT_EQ(std::system(dd.c_str()), 0);

    DatabaseSession session("Corrupt", path, 1000ms);
    InstalledReporter reporter;
    LogCapture capture;
    Rows rows;
    try {
        session.retrieve(rows);
        ADD_FAILURE() << "retrieved";
    } catch (const MalformedImageError& error) {
        EXPECT_EQ(error.message(), "Malformed DB error while retrieving storage_tests::Rows.");
    }
    capture.clear();

    EXPECT_FALSE(hasEntry(session, rows));

    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1U) << capture.dump();
    EXPECT_EQ(lines[0].rfind("Malformed DB error while testing for existence of 'storage_tests::Rows'. Exception: ", 0), 0U);
    const auto calls = reporter->calls();
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[1].rfind("access Corrupt retrieve: ", 0), 0U);
    EXPECT_EQ(calls[3].rfind("access Corrupt hasEntry: ", 0), 0U);
}

TEST(StoreAcrossConnections, AStoreThatReadsFirstWaitsForAnotherConnectionsWriteToEnd)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("shared.db");
    querySqlite(path, "CREATE TABLE t(x INTEGER UNIQUE);");
    DatabaseSession session("Waiting", path, 2000ms);
    Scripted entity;
    entity.onStore = [](DatabaseSession& s, int) {
        WriteStatement insert(s);
        insert << "INSERT INTO t VALUES (" << storage_tests::countRows(s, "t") + 100 << ");", now;
        return EntityOperationResult{DatabaseOperationResult::Inserted, ""};
    };
    storage_tests::HeldTransaction writer(path, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        writer.release();
    });

    EXPECT_NO_THROW(session.store(entity));
    release.join();
    EXPECT_EQ(entity.record->stores, 1);
    EXPECT_EQ(querySqlite(path, "SELECT group_concat(x) FROM t;"), "100");
}
