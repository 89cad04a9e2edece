// The entity-tag cache: its file, its exclusive sessions and the cached responses.

#include "storage/tests/SqliteTool.h"

#include "foundation/Compression.h"
#include "storage/DatabaseStream.h"
#include "storage/ETag.h"
#include "storage/ETagsDb.h"
#include "storage/StorageFolder.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace holvex::etags_caching;
using holvex::sql_fundamentals::DatabaseOperationResult;
using holvex::sql_fundamentals::DatabaseSession;
using holvex::sql_fundamentals::GeneralDatabaseError;
using holvex::sql_fundamentals::SystemTimePoint;
using holvex::sql_fundamentals::Ticks;
using Poco::Data::Keywords::now;
using testing_support::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

/// A storage folder with an entity-tag cache file that holds the expected table, and a clock for
/// the times that stores write.
struct ETagCacheTest : ::testing::Test {
    ETagCacheTest()
    {
        holvex::sql_fundamentals::setStorageFolderProvider([path = folder.path()] { return path; });
        DatabaseSession creator("Creator", etagsDatabasePath(""), 1000ms);
        creator << std::string(eTagsTableSchema), now;
        holvex::etags_caching::internals::setCurrentTime([this] { return SystemTimePoint(currentTime.load()); });
    }
    ~ETagCacheTest() override
    {
        holvex::etags_caching::internals::setCurrentTime({});
        holvex::sql_fundamentals::setStorageFolderProvider({});
    }

    std::string sql(const std::string& query) const { return storage_tests::querySqlite(etagsDatabasePath(""), query); }

    TemporaryDirectory folder;
    std::atomic<Ticks> currentTime{Ticks(1'600'000'000LL * 10'000'000 + 9'999'999)};
};

} // namespace

TEST_F(ETagCacheTest, FilesAndSessionsAreNamedBySuffix)
{
    const struct {
        std::string suffix;
        std::string fileName;
        std::string sessionName;
    } cases[] = {{"", "etags.db", "ETags"}, {"beta", "etags-beta.db", "ETagsbeta"}};
    for (const auto& testCase : cases) {
        EXPECT_EQ(etagsDatabasePath(testCase.suffix), folder.file(testCase.fileName));
        EXPECT_EQ(createETagsSession(testCase.suffix)->name(), testCase.sessionName);
    }
    EXPECT_EQ(requestUrlHash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(requestUrlHash("https://api.example.test/v1/news?token=abc"), "5aeca499ad0ff95d4abe7fb4ec13102e");
    EXPECT_EQ(eTagsUseName("Store ETag", "https://api.example.test/v1/news?token=abc"),
              "Store ETag for 5aeca499ad0ff95d4abe7fb4ec13102e");
}

TEST_F(ETagCacheTest, StoringInsertsThenKeepsAnUnchangedTagAndUpdatesAChangedBody)
{
    const std::string url = "https://api.example.test/v1/news";
    ETagsDb cache("Store ETag", "");
    const ETag first(url, "\"v1\"", "{\"news\":[]}", SystemTimePoint(Ticks(5)));
    EXPECT_EQ(first.store(cache.session()).result, DatabaseOperationResult::Inserted);
    // The body is stored zlib-compressed; the time is the time of the write, in whole seconds.
    EXPECT_EQ(sql("SELECT requestUrlHash, eTag, hex(substr(response, 1, 2)), requestedAt FROM ETags;"),
              requestUrlHash(url) + "|\"v1\"|789C|2020-09-13 12:26:40");

    currentTime = currentTime.load() + Ticks(30 * 10'000'000LL);
    EXPECT_EQ(first.store(cache.session()).result, DatabaseOperationResult::AlreadyUpToDate);
    EXPECT_EQ(sql("SELECT requestedAt FROM ETags;"), "2020-09-13 12:26:40");

    const ETag changed(url, "\"v1\"", "{\"news\":[1]}", SystemTimePoint(Ticks(5)));
    EXPECT_EQ(cache.session().store(changed).session().name(), "ETags");
    EXPECT_EQ(sql("SELECT COUNT(*), requestedAt FROM ETags;"), "1|2020-09-13 12:27:10");

    ETag loaded(url, "", "", SystemTimePoint(Ticks(5)));
    ASSERT_TRUE(hasEntry(cache.session(), loaded));
    cache.session().retrieve(loaded);
    EXPECT_EQ(loaded.eTag(), "\"v1\"");
    EXPECT_EQ(loaded.response(), "{\"news\":[1]}");
    EXPECT_EQ(loaded.requestedAt(), SystemTimePoint(std::chrono::seconds(1'600'000'030)));
}

TEST_F(ETagCacheTest, MissingEntriesAndEmptyTagsAreReported)
{
    ETagsDb cache("Retrieve ETag", "");
    ETag missing("https://api.example.test/never", "", "", SystemTimePoint());
    EXPECT_FALSE(hasEntry(cache.session(), missing));
    const auto result = missing.retrieve(cache.session());
    EXPECT_EQ(result.result, DatabaseOperationResult::MissingEntity);
    EXPECT_EQ(result.message,
              "Could not find any ETag information for URL hash '" + requestUrlHash("https://api.example.test/never") + "'");

    try {
        cache.session().store(ETag(RequestUrlHash{"abc"}, "", "xyz", SystemTimePoint()));
        FAIL() << "stored an empty tag";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Cannot store an empty tag for URL hash=abc, ETag=, response size=3.");
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM ETags;"), "0");

    sql("INSERT INTO ETags (requestUrlHash, eTag, response, requestedAt) VALUES ('bad', 'x', X'0102', '2020-01-01');");
    ETag corrupt(RequestUrlHash{"bad"}, "", "", SystemTimePoint());
    EXPECT_THROW(cache.session().retrieve(corrupt), holvex::compression::FailedDecompressionError);
    // A store replaces the unreadable body instead of failing on it for good.
    EXPECT_EQ(ETag(RequestUrlHash{"bad"}, "x", "fresh", SystemTimePoint()).store(cache.session()).result,
              DatabaseOperationResult::Updated);
    cache.session().retrieve(corrupt);
    EXPECT_EQ(corrupt.response(), "fresh");
}

TEST_F(ETagCacheTest, ASecondUseWaitsUntilTheFirstIsReleased)
{
    testing_support::LogCapture capture;
    auto first = std::make_unique<ETagsDb>("First", "");
    std::atomic<bool> secondOpened{false};
    std::thread second([&] {
        ETagsDb other("Second", "beta");
        secondOpened = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondOpened.load());

    first->releaseEarly();
    second.join();
    EXPECT_TRUE(secondOpened.load());
    first->releaseEarly();
    first->retake();
    first->retake();
    first.reset();

    EXPECT_EQ(storage_tests::messages(capture, "Database"),
              (std::vector<std::string>{"Taking lock for session First.", "Taking lock for session Second.",
                                        "Releasing lock for session Second.", "Releasing lock for session First."}));
    EXPECT_EQ(storage_tests::linesContaining(storage_tests::messages(capture), "session First"),
              (std::vector<std::string>{"Early releasing lock for session First.",
                                        "Unlocking already unlocked session First.", "Retaking lock for session First.",
                                        "Locking already locked session First."}));
}

TEST_F(ETagCacheTest, ASessionThatCannotBeOpenedIsReportedAndGivesTheLockBack)
{
    storage_tests::InstalledReporter reporter;
    holvex::sql_fundamentals::internals::setConnectionTimeout(0s);
    holvex::sql_fundamentals::setStorageFolderProvider([path = folder.file("missing/folder")] { return path; });
    try {
        ETagsDb cache("Broken", "beta");
        ADD_FAILURE() << "opened a session in a missing folder";
    } catch (const GeneralDatabaseError& error) {
        EXPECT_EQ(error.message(), "Creating ETags DB session failed");
    }
    holvex::sql_fundamentals::internals::setConnectionTimeout(-1s);
    const auto calls = reporter->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0], "gate ETagsbeta");
    EXPECT_EQ(calls[1].rfind("access ETagsbeta create session: ", 0), 0U) << calls[1];

    holvex::sql_fundamentals::setStorageFolderProvider([path = folder.path()] { return path; });
    auto next = std::async(std::launch::async, [] { ETagsDb cache("Next", ""); });
    EXPECT_EQ(next.wait_for(30s), std::future_status::ready);
}

TEST_F(ETagCacheTest, VacuumRunsOutsideTheTransactionUnderTheWriteLock)
{
    testing_support::LogCapture capture;
    ETagsDb cache("Shutdown", "");
    ETag(RequestUrlHash{"abc"}, "t", "body", SystemTimePoint()).store(cache.session());
    cache.session().begin();
    {
        const auto vacuum = makeVacuumStatement(cache.session());
        EXPECT_FALSE(cache.session().isTransaction());
        EXPECT_TRUE(cache.session().holdsWriteLock());
        *vacuum << "VACUUM", now;
    }
    EXPECT_FALSE(cache.session().holdsWriteLock());
    EXPECT_EQ(storage_tests::messages(capture, "Database"),
              (std::vector<std::string>{"Taking lock for session Shutdown.", "Taking store write lock for session 'ETags'.",
                                        "Released store write lock for session 'ETags'."}));
    EXPECT_EQ(storage_tests::linesContaining(storage_tests::messages(capture), "SQLite VACUUM"),
              std::vector<std::string>{"Executing 'SQLite VACUUM'."});

    cache.session().acquireWriteLock();
    {
        const auto vacuum = makeVacuumStatement(cache.session());
        *vacuum << "VACUUM", now;
    }
    EXPECT_TRUE(cache.session().holdsWriteLock());
    cache.session().releaseWriteLock();
}
