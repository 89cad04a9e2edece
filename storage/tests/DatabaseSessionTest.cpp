// storage/DatabaseSession.h: sessions, the busy handler, write locks and operation results.

#include "storage/tests/SqliteTool.h"

#include "storage/DatabaseErrors.h"
#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/SQLite/SQLiteException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace holvex::sql_fundamentals;
using namespace std::chrono_literals;
using Poco::Data::Keywords::now;
using storage_tests::HeldTransaction;
using storage_tests::RecordedPauses;
using testing_support::TemporaryDirectory;
using storage_tests::messages;
using storage_tests::querySqlite;
using testing_support::LogCapture;

namespace {

void createTable(const std::string& path)
{
    querySqlite(path, "CREATE TABLE t(x INTEGER);");
}

void insert(DatabaseSession& session, int value)
{
    WriteStatement statement(session);
    statement << "INSERT INTO t VALUES (" << value << ")", now;
}

} // namespace

TEST(DatabaseOperationResult, NamesAndSuccessOfEveryValue)
{
    struct Case {
        unsigned value;
        std::optional<std::string> name;
        std::optional<bool> success;
    };
    const Case cases[] = {
        {0, "None", true},           {1, "AlreadyUpToDate", true},     {2, "Inserted", true},
        {3, "Updated", true},        {4, "Removed", true},             {5, std::nullopt, true},
        {6, "MissingEntity", false}, {7, "NoRecordsModified", false},  {8, "InvalidData", false},
        {9, std::nullopt, std::nullopt}, {255, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = static_cast<DatabaseOperationResult>(c.value);
        const std::string unrecognised = "Unrecognised conversion of the strong enumeration type DatabaseOperationResult("
                                         + std::to_string(c.value) + ") to its weak type mapping.";
        if (c.name) {
            EXPECT_EQ(toString(result), *c.name);
        } else {
            try {
                toString(result);
                ADD_FAILURE() << c.value;
            } catch (const std::logic_error& error) {
                EXPECT_EQ(error.what(), unrecognised);
            }
        }
        if (c.success) {
            EXPECT_EQ(isSuccess(result), *c.success) << c.value;
        } else {
            EXPECT_THROW(isSuccess(result), std::logic_error) << c.value;
        }
    }
}

TEST(BusyHandler, PauseIsTheTruncatedDrawPlusTenMillisecondsAndNeverNegative)
{
    const std::pair<float, std::chrono::milliseconds> cases[] = {
        {0.0F, 10ms}, {2.7F, 12ms}, {-2.7F, 8ms}, {-9.9F, 1ms}, {-10.0F, 0ms}, {-10.9F, 0ms}, {-11.0F, 0ms},
        {-25.0F, 0ms},
    };
    for (const auto& [draw, pause] : cases) {
        EXPECT_EQ(internals::busyPause(draw), pause) << draw;
    }
}

TEST(BusyHandler, PausesUntilTheBudgetIsSpentThenGivesUpNamingTheSessionsOnItsFile)
{
    TemporaryDirectory folder;
    DatabaseSession first("A", folder.file("one.db"), 1000ms);
    DatabaseSession second("B", folder.file("one.db"), 1000ms);
    DatabaseSession elsewhere("C", folder.file("two.db"), 1000ms);
    RecordedPauses pauses(2.7F);
    LogCapture capture;

    for (int invocation = 0; invocation < 100; ++invocation) {
        ASSERT_EQ(DatabaseSession::busyHandler(&first, invocation), 1) << invocation;
    }
    EXPECT_EQ(DatabaseSession::busyHandler(&first, 100), 0);

    EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::milliseconds>(100, 12ms));
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{
                  "The session 'A' encountered a busy connection. Currently reattempted connection 0 times.",
                  "The session 'A' encountered a busy connection. Currently reattempted connection 100 times.",
                  "The session 'A' reached the maximum number of busy connection reattempts. Running Sessions: 'A', 'B'",
              }));
}

TEST(BusyHandler, GivesUpAtTheTenthOfItsBudgetWithoutPausing)
{
    const std::pair<std::chrono::milliseconds, int> cases[] = {{15000ms, 1500}, {1000ms, 100}, {19ms, 1}, {9ms, 0},
                                                               {0ms, 0}};
    TemporaryDirectory folder;
    for (const auto& [budget, limit] : cases) {
        DatabaseSession session("S", folder.file("budget.db"), budget);
        RecordedPauses pauses(0.0F);
        if (limit > 0) {
            EXPECT_EQ(DatabaseSession::busyHandler(&session, limit - 1), 1) << budget.count();
        }
        EXPECT_EQ(DatabaseSession::busyHandler(&session, limit), 0) << budget.count();
        EXPECT_EQ(pauses.pauses().size(), limit > 0 ? 1U : 0U) << budget.count();
    }
}

TEST(BusyHandler, AWriteBlockedByAnotherConnectionsExclusiveLockFailsAfterItsBudget)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("locked.db");
    createTable(path);
    DatabaseSession writer("Writer", path, 300ms);
    DatabaseSession reader("Reader", path, 300ms);
    DatabaseSession elsewhere("Elsewhere", folder.file("other.db"), 300ms);
    HeldTransaction exclusive(path, "BEGIN EXCLUSIVE;");
    LogCapture capture(Poco::Message::PRIO_WARNING);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(insert(writer, 1), Poco::Data::SQLite::DBLockedException);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_GE(waited, 250ms);
    EXPECT_LE(waited, 2s);
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"The session 'Writer' reached the maximum number of busy connection "
                                       "reattempts. Running Sessions: 'Writer', 'Reader'"});
    exclusive.release();
    insert(writer, 1);
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "1");
}

TEST(DatabaseSession, FailingToOpenGivesTheConnectionErrorAndLeavesNoRunningSession)
{
    // A failing open is attempted again until the connection time-out ends; none here.
    internals::setConnectionTimeout(0s);
    TemporaryDirectory folder;
    struct Case {
        std::string path;
        DatabaseSession::Opening opening;
    };
    const Case cases[] = {
        {folder.file("no-such-folder/client.db"), DatabaseSession::Opening::CreateWhenMissing},
        {folder.file("missing.db"), DatabaseSession::Opening::ExistingFileOnly},
        {folder.file("what?#%.db"), DatabaseSession::Opening::ExistingFileOnly},
    };
    for (const Case& c : cases) {
        try {
            DatabaseSession session("Lost", c.path, 1000ms, c.opening);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const GeneralDatabaseError& error) {
            EXPECT_EQ(error.message(), "Failed to connect to database '" + c.path + "' for 'Lost'.");
            EXPECT_NE(error.rootException().find("unable to open database file"), std::string::npos)
                << error.rootException();
        }
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.path;
        EXPECT_EQ(DatabaseSession::runningSessionNames(
                      "SQLite:///" + std::filesystem::weakly_canonical(c.path).string()),
                  "");
    }
    internals::setConnectionTimeout(-1s);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(DatabaseSession, OpeningAnExistingFileOnlyReadsAndWritesIt)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("what?#%.db");
    createTable(path);
    DatabaseSession session("Existing", path, 1000ms, DatabaseSession::Opening::ExistingFileOnly);
    insert(session, 7);
    EXPECT_EQ(querySqlite(path, "SELECT x FROM t;"), "7");
}

TEST(DatabaseSession, RunningSessionListHoldsOneEntryPerOpenSessionEvenWithEqualNames)
{
    TemporaryDirectory folder;
    LogCapture capture;
    auto first = std::make_unique<DatabaseSession>("Same", folder.file("a.db"), 1000ms);
    // Another spelling of the same file shares the key.
    std::filesystem::create_directory(folder.file("sub"));
    auto second = std::make_unique<DatabaseSession>("Same", folder.file("sub/../a.db"), 1000ms);
    const std::string key = first->databaseKey();
    ASSERT_EQ(second->databaseKey(), key);
    // So do a link to the file and a path through a link to its folder.
    std::filesystem::create_symlink(folder.file("a.db"), folder.file("link.db"));
    std::filesystem::create_directory_symlink(folder.path(), folder.file("folder-link"));
    for (const char* spelling : {"link.db", "folder-link/a.db", "folder-link/sub/../link.db"}) {
        EXPECT_EQ(DatabaseSession("Other", folder.file(spelling), 1000ms).databaseKey(), key) << spelling;
    }

    EXPECT_EQ(DatabaseSession::runningSessionNames(key), "'Same', 'Same'");
    first.reset();
    EXPECT_EQ(DatabaseSession::runningSessionNames(key), "'Same'");
    second.reset();
    EXPECT_EQ(DatabaseSession::runningSessionNames(key), "");
    EXPECT_TRUE(storage_tests::linesContaining(messages(capture), "Failed to remove").empty()) << capture.dump();
}

TEST(WriteLock, TakingOrGivingBackTwiceIsRefusedAndChangesNothing)
{
    TemporaryDirectory folder;
    DatabaseSession session("Twice", folder.file("a.db"), 1000ms);
    try {
        session.releaseWriteLock();
        ADD_FAILURE() << "released a lock it did not hold";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Session 'Twice' is already unlocked!");
    }
    EXPECT_FALSE(session.holdsWriteLock());

    session.acquireWriteLock();
    try {
        session.acquireWriteLock();
        ADD_FAILURE() << "took the lock twice";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Session 'Twice' is already locked!");
    }
    EXPECT_TRUE(session.holdsWriteLock());
    session.releaseWriteLock();
    EXPECT_FALSE(session.holdsWriteLock());
}

TEST(WriteLock, InsideATransactionCommitsEarlierWorkAndWorkUnderTheLock)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("a.db");
    createTable(path);
    DatabaseSession session("Long", path, 1000ms);
    session.begin();
    insert(session, 1);
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "0");

    session.acquireWriteLock();
    EXPECT_TRUE(session.isTransaction());
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "1");
    insert(session, 2);
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "1");

    session.releaseWriteLock();
    EXPECT_TRUE(session.isTransaction());
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "2");
    session.commit();
}

TEST(WriteLock, SessionsOnOneFileWaitForEachOtherAndOnOtherFilesDoNot)
{
    TemporaryDirectory folder;
    DatabaseSession first("First", folder.file("shared.db"), 1000ms);
    DatabaseSession second("Second", folder.file("shared.db"), 1000ms);
    DatabaseSession elsewhere("Elsewhere", folder.file("other.db"), 1000ms);
    std::atomic<bool> secondHeld{false};

    first.acquireWriteLock();
    std::thread waiter([&] {
        second.acquireWriteLock();
        secondHeld = true;
        second.releaseWriteLock();
    });
    auto other = std::async(std::launch::async, [&] {
        elsewhere.acquireWriteLock();
        elsewhere.releaseWriteLock();
    });
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondHeld);

    first.releaseWriteLock();
    waiter.join();
    EXPECT_TRUE(secondHeld);
}

TEST(WriteLock, IsGivenBackEvenWhenTheCommitFails)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("a.db");
    createTable(path);
    DatabaseSession session("Committer", path, 50ms);
    DatabaseSession next("Next", path, 50ms);
    session.begin();
    session.acquireWriteLock();
    insert(session, 1);
    HeldTransaction reader(path, "BEGIN; SELECT COUNT(*) FROM t;");

    EXPECT_THROW(session.releaseWriteLock(), Poco::Data::SQLite::DBLockedException);
    EXPECT_FALSE(session.holdsWriteLock());
    auto taken = std::async(std::launch::async, [&] {
        next.acquireWriteLock();
        next.releaseWriteLock();
    });
    EXPECT_EQ(taken.wait_for(30s), std::future_status::ready);

    // The work stays in the open transaction and is committed once the reader is gone.
    reader.release();
    ASSERT_TRUE(session.isTransaction());
    session.commit();
    EXPECT_EQ(querySqlite(path, "SELECT COUNT(*) FROM t;"), "1");
}
