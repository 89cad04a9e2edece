// storage/HolvexDb.h: the desktop client's database as another program writes it.

#include "storage/tests/SqliteTool.h"

#include "foundation/windows/KnownFolders.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseStream.h"
#include "storage/HolvexDb.h"
#include "storage/StorageFolder.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/PipeSwapper.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

using namespace holvex::sql_fundamentals;
using namespace holvex::product_storage::holvex_db;
using namespace std::chrono_literals;
using Poco::Data::Keywords::now;
using storage_tests::HeldTransaction;
using storage_tests::InstalledReporter;
using storage_tests::RecordedPauses;
using testing_support::TemporaryDirectory;
using storage_tests::countRows;
using storage_tests::linesContaining;
using storage_tests::messages;
using storage_tests::querySqlite;
using testing_support::LogCapture;

namespace {

/// Points the storage folder at a scratch folder that holds the desktop client's database.
struct HolvexDbFile {
    HolvexDbFile()
    {
        setStorageFolderProvider([path = folder.path()] { return path; });
        storage_tests::createClientDatabase(path, true);
    }
    ~HolvexDbFile() { setStorageFolderProvider({}); }

    TemporaryDirectory folder;
    std::string path = folder.file("holvex-2.0.db");
};

} // namespace

TEST(HolvexDbLocation, TheDatabaseIsLookedForInTheMachinesStorageFolderAndNeverCreated)
{
    const std::string storage = holvex::file_system::defaultStorageFolder();
    ASSERT_EQ(storage.rfind(storage_tests::machineRoot(), 0), 0U) << storage;
    std::filesystem::remove_all(storage);
    std::filesystem::create_directories(storage);

    EXPECT_EQ(databasePath(), storage + "/holvex-2.0.db");
    EXPECT_FALSE(databaseExists());
    try {
        HolvexDb session("Probe");
        ADD_FAILURE() << "opened a missing database";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Failed to connect to database '" + databasePath() + "' for 'Probe'.");
    }
    EXPECT_TRUE(std::filesystem::is_empty(storage));

    storage_tests::createClientDatabase(databasePath(), false);
    EXPECT_TRUE(databaseExists());
    HolvexDb session("Probe");
    EXPECT_EQ(countRows(session.session(), "InstalledBaseProducts"), 0U);
}

TEST(HolvexDb, ReadsOneStateUntilReleasedAndSeesOtherWritersAfterRetaking)
{
    HolvexDbFile database;
    HolvexDb session("InstalledProducts Load All");
    EXPECT_EQ(session.session().name(), "InstalledProducts Load All");
    EXPECT_EQ(session.session().busyTimeout(), 15000ms);
    EXPECT_EQ(countRows(session.session(), "Products"), 9U);

    const auto blocked = storage_tests::runSqlite(database.path, "INSERT INTO Products(id, name) VALUES (3001, 'Late');");
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_NE(blocked.errors.find("database is locked"), std::string::npos) << blocked.errors;

    session.releaseEarly();
    querySqlite(database.path, "INSERT INTO Products(id, name) VALUES (3001, 'Late');");
    session.retake();
    EXPECT_TRUE(session.session().isTransaction());
    EXPECT_EQ(countRows(session.session(), "Products"), 10U);
}

TEST(HolvexDb, LogsItsTransactionsAndTheTimeTheyWereHeld)
{
    HolvexDbFile database;
    struct Case {
        std::string steps; // "+N" advances the clock by N ms; "release" and "retake" call them
        std::vector<std::string> lines;
    };
    const std::string start = "Starting transaction for session 'L'.";
    const Case cases[] = {
        {"+1500", {start, "Committing transaction for session 'L'.", "The database session 'L' held the transaction for 1500 ms."}},
        {"+200 release +5000",
         {start, "Committing transaction early for session 'L'.", "The database session 'L' held the transaction for 200 ms."}},
        {"+200 release +100 release retake retake +300",
         {start, "Committing transaction early for session 'L'.", "Transaction already committed for session 'L'.",
          "Starting transaction again for session 'L'.", "The session, 'L', is already in a transaction.",
          "Committing transaction for session 'L'.", "The database session 'L' held the transaction for 500 ms."}},
    };
    for (const Case& c : cases) {
        testing_support::ManualClock clock;
        LogCapture capture;
        {
            HolvexDb session("L", clock);
            std::istringstream steps(c.steps);
            for (std::string step; steps >> step;) {
                if (step[0] == '+') {
                    clock.advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
                } else if (step == "release") {
                    session.releaseEarly();
                } else {
                    session.retake();
                }
            }
        }
        EXPECT_EQ(messages(capture), c.lines) << c.steps;
    }
}

/// What the desktop client does in a long write: an exclusive transaction whose changes no longer fit
/// its cache, so they are written into the database file before the commit (the old pages kept in
/// the journal beside it).
const std::string spillingWrite =
    "PRAGMA cache_size = 2; BEGIN EXCLUSIVE; "
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 3000) "
    "INSERT INTO Products(id, name) SELECT 20000 + i, hex(randomblob(400)) FROM r; "
    "CREATE TABLE Spill(x); INSERT INTO Spill SELECT randomblob(900) FROM Products;";

TEST(HolvexDb, AWriterThatSpilledIntoTheFileIsWaitedForAndReadOnlyOnceItEnds)
{
    HolvexDbFile database;
    const auto sizeBefore = std::filesystem::file_size(database.path);
    HeldTransaction writer(database.path, spillingWrite);
    ASSERT_GT(std::filesystem::file_size(database.path), sizeBefore) << "nothing was spilled into the file";

    // The writer gives up its work a second and a half later: the state to read is the one before.
    auto release = std::async(std::launch::async, [&writer] {
        std::this_thread::sleep_for(1500ms);
        writer.release("ROLLBACK");
    });
    const auto started = std::chrono::steady_clock::now();
    {
        HolvexDb session("Spilled");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(countRows(session.session(), "Products"), 9U);
    }
    release.get();
    EXPECT_EQ(querySqlite(database.path, "PRAGMA integrity_check;"), "ok");
}

TEST(HolvexDb, AFileThatStaysBusyOrWasLeftHalfWrittenIsNotReadAndSaysSoAsBusy)
{
    HolvexDbFile database;
    struct Case {
        const char* name;
        std::string begin;
        bool crash; ///< the writer dies in its transaction, leaving its journal hot
    };
    for (const Case& c : {Case{"an exclusive writer", "BEGIN EXCLUSIVE;", false},
                          Case{"a spilled writer", spillingWrite, false},
                          Case{"a writer that died after spilling", spillingWrite, true}}) {
        SCOPED_TRACE(c.name);
        HeldTransaction writer(database.path, c.begin);
        if (c.crash) {
            writer.kill();
            ASSERT_GT(std::filesystem::file_size(database.path + "-journal"), 0U);
        }
        const auto started = std::chrono::steady_clock::now();
        try {
            DatabaseSession session("Busy", database.path, 300ms, DatabaseSession::Opening::ExistingFileReadOnly);
            countRows(session, "Products");
            ADD_FAILURE() << "read a file another program holds or left half written";
        } catch (const DatabaseBusyError& error) {
            EXPECT_TRUE(isBusyError(error));
            EXPECT_NE(error.message().find("'Busy' did not read it."), std::string::npos) << error.message();
        }
        if (!c.crash) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the busy time-out was not waited";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        writer.release();
        if (c.crash) {
            // A writer (the client, on its next start) rolls the journal back: then it is read.
            EXPECT_EQ(querySqlite(database.path, "SELECT COUNT(*) FROM Products;"), "9");
            DatabaseSession session("After", database.path, 300ms, DatabaseSession::Opening::ExistingFileReadOnly);
            EXPECT_EQ(countRows(session, "Products"), 9U);
        }
    }
}

TEST(HolvexDb, TheClientsFileIsOnlyReadNeverWritten)
{
    HolvexDbFile database;
    const std::string before = querySqlite(database.path, "SELECT COUNT(*) FROM Products;");
    LogCapture capture;
    {
        HolvexDb session("F");
        WriteStatement insert(session.session());
        EXPECT_ANY_THROW((insert << "INSERT INTO Products(id) VALUES (4001);", now));
        // Defensive mode: not even a schema trick opens the file for writing.
        WriteStatement schema(session.session());
        EXPECT_ANY_THROW((schema << "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '';", now));
    }
    EXPECT_EQ(querySqlite(database.path, "SELECT COUNT(*) FROM Products;"), before);
    EXPECT_TRUE(linesContaining(messages(capture), "Failed to finalise").empty()) << capture.dump();
}

TEST(HolvexDb, AQueryThatNeverEndsIsInterruptedAtTheDeadline)
{
    HolvexDbFile database;
    // A view over a recursion that never yields a row and never stops.
    querySqlite(database.path, "DROP TABLE InstalledBaseProducts; CREATE VIEW InstalledBaseProducts AS "
                               "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) "
                               "SELECT x AS productId FROM r WHERE x < 0;");
    LogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    {
        HolvexDb session("Endless", holvex::fundamentals::steadyClock(), 300ms);
        EXPECT_ANY_THROW(countRows(session.session(), "InstalledBaseProducts"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(linesContaining(messages(capture), "ran past its deadline").size(), 1U) << capture.dump();
}

TEST(HolvexDb, SqliteNeverOpensAPipeOrDeviceAtADatabasePath)
{
    TemporaryDirectory folder;
    const std::string pipe = folder.file("pipe.db");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& [name, path] : {std::pair<const char*, std::string>{"a pipe nobody writes to", pipe},
                                     std::pair<const char*, std::string>{"an endless device", "/dev/zero"}}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(DatabaseSession("Pipe", path, 100ms, DatabaseSession::Opening::ExistingFileReadOnly),
                     GeneralDatabaseError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST(HolvexDb, ADatabaseSwappedForAPipeAgainAndAgainNeverHoldsUpASession)
{
    HolvexDbFile database;
    testing_support::PipeSwapper swapper(database.path, testing_support::readFile(database.path));
    auto sessions = std::async(std::launch::async, [&swapper] {
        int opened = 0;
        for (int attempt = 0; swapper.keepReading(attempt, opened); ++attempt) {
            try {
                HolvexDb session("Swapped");
                countRows(session.session(), "Products");
                ++opened;
            } catch (const std::exception&) {
                // Refused or cut short: what counts is that it ended.
            }
        }
        return opened;
    });
    const bool ended = swapper.endsWithin(sessions, 60s);
    EXPECT_TRUE(ended) << "a session blocked on the pipe";
    EXPECT_GE(swapper.pipes(), 20);
    sessions.get();
}
