#pragma once
// A scratch copy of the desktop client's database, built from the schema script (and the fixture
// rows when asked), with a session on it and ways to look at it from outside: the sqlite3 tool
// and the connection's count of changed rows.

#include "storage/tests/SqliteTool.h"

#include "storage/DatabaseSession.h"
#include "storage/TypedQueues.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/Data/SQLite/Utility.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

namespace storage_tests {

inline std::string createdClientDatabase(const std::string& path, bool withFixture)
{
    createClientDatabase(path, withFixture);
    return path;
}

struct ClientDatabase {
    explicit ClientDatabase(bool withFixture = true)
        : path(createdClientDatabase(folder.file("holvex-2.0.db"), withFixture)),
          session("Entities", path, std::chrono::milliseconds(1000))
    {
    }

    /// The sqlite3 tool's output for the SQL, without the final line break.
    std::string sql(const std::string& query) const { return querySqlite(path, query); }

    /// Rows changed through the session's connection since it was opened.
    int totalChanges() { return sqlite3_total_changes(Poco::Data::SQLite::Utility::dbHandle(session)); }

    testing_support::TemporaryDirectory folder;
    std::string path;
    holvex::sql_fundamentals::DatabaseSession session;
};

/// A consumer's game-data queue, registered for the object's lifetime.
struct GameDataQueue {
    GameDataQueue()
    {
        holvex::fundamentals::TypedQueueRegistry::instance().registerQueue(
            holvex::fundamentals::gameDataChangedQueueId, queue);
    }
    ~GameDataQueue()
    {
        holvex::fundamentals::TypedQueueRegistry::instance().unregisterQueue(
            holvex::fundamentals::gameDataChangedQueueId);
    }

    std::shared_ptr<holvex::fundamentals::ConcurrentQueue<holvex::fundamentals::GameDataChangedEvent>> queue =
        std::make_shared<holvex::fundamentals::ConcurrentQueue<holvex::fundamentals::GameDataChangedEvent>>();
};

} // namespace storage_tests
