#include "storage/DatabaseSession.h"

#include "logging/LogTemplate.h"
#include "oslayer/files/SqliteFiles.h"
#include "storage/DatabaseErrors.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>

namespace holvex::sql_fundamentals {

namespace {

constexpr std::chrono::seconds defaultConnectionTimeout{60};
std::atomic<std::int64_t> connectionTimeoutSeconds{defaultConnectionTimeout.count()};

struct RunningSessions {
    std::mutex mutex;
    std::multimap<std::string, std::string> sessions;
};

// Never destroyed: sessions may end while the process shuts down.
RunningSessions& runningSessions()
{
    static auto* list = new RunningSessions;
    return *list;
}

struct WriteMutexes {
    std::mutex guard;
    std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
};

WriteMutexes& writeMutexes()
{
    static auto* map = new WriteMutexes;
    return *map;
}

// The running-session list exists before main, as sessions made by static objects need it.
const bool runningSessionsCreated = (runningSessions(), true);

std::mutex& writeMutexOf(const std::string& key)
{
    auto& map = writeMutexes();
    std::lock_guard<std::mutex> lock(map.guard);
    auto& entry = map.mutexes[key];
    if (!entry) {
        entry = std::make_unique<std::mutex>();
    }
    return *entry;
}

struct PauseHooks {
    std::mutex mutex;
    std::function<float()> draw;
    std::function<void(std::chrono::milliseconds)> sleeper;
};

PauseHooks& pauseHooks()
{
    static auto* hooks = new PauseHooks;
    return *hooks;
}

float drawFromGenerator()
{
    static std::mutex generatorMutex;
    static std::mt19937 generator{std::random_device{}()};
    static std::normal_distribution<float> distribution(0.0F, 3.0F);
    std::lock_guard<std::mutex> lock(generatorMutex);
    return distribution(generator);
}

float drawPauseDeviation()
{
    std::function<float()> draw;
    {
        auto& hooks = pauseHooks();
        std::lock_guard<std::mutex> lock(hooks.mutex);
        draw = hooks.draw;
    }
    return draw ? draw() : drawFromGenerator();
}

} // namespace

void setUpDatabaseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A pipe or device swapped in at a database path must fail the open, never block it.
        if (!oslayer::guardSqliteFileOpens()) {
            logging::logWarning("SQLite's file opens could not be guarded; a pipe at a database path would block.");
        }
        Poco::Data::SQLite::Connector::registerConnector();
    });
}

namespace {

// An SQLite file URI that opens the file in the mode ("rw" reads and writes, "ro" reads) but never
// creates it; `extra` adds parameters.
std::string existingFileUri(const std::string& databasePath, const char* mode, const char* extra = "")
{
    std::string uri = "file:";
    for (const char character : databasePath) {
        switch (character) {
        case '%': uri += "%25"; break;
        case '?': uri += "%3f"; break;
        case '#': uri += "%23"; break;
        default: uri += character; break;
        }
    }
    return uri + "?mode=" + mode + extra;
}

/// Whether a journal with content lies beside the database: a writer is in the middle of a
/// transaction, or died in one. Until a writer rolls it back, the file itself may be half written.
bool hasJournal(const std::string& databasePath)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(databasePath + "-journal", error);
    return !error && size > 0;
}

Poco::Data::Session connect(const std::string& connection, std::size_t connectionTimeoutSeconds)
{
    return Poco::Data::Session(Poco::Data::SQLite::Connector::KEY, connection, connectionTimeoutSeconds);
}

// Opens another program's file for reading, once. The first read of the header takes the same read
// lock as any query, waiting up to the busy time-out while another program writes: what the session
// then reads is consistent. Only a file that cannot be locked at all is read as immutable (without
// locks): a database in write-ahead-log mode in a folder this user cannot write, without the -shm and
// -wal files SQLite would make. Without a -wal file every committed page is in the database file
// itself, unless a journal lies beside it: then the file may be half written, and it is not read at
// all. A failed open is not tried again: nothing that fails it (a missing file, a pipe or device the
// guarded open refuses, no right to read) passes within the connection time-out.
Poco::Data::Session readOnlySession(const std::string& name, const std::string& databasePath,
                                    std::chrono::milliseconds busyTimeout)
{
    Poco::Data::Session session = connect(existingFileUri(databasePath, "ro"), 0);
    sqlite3* const handle = Poco::Data::SQLite::Utility::dbHandle(session);
    sqlite3_busy_timeout(handle, static_cast<int>(std::clamp<std::int64_t>(busyTimeout.count(), 0, INT32_MAX)));
    // The header, without parsing the whole schema: the first query parses it anyway.
    int result = sqlite3_exec(handle, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    std::error_code error;
    if (result == SQLITE_OK || std::filesystem::exists(databasePath + "-wal", error)) {
        return session;
    }
    const int primary = result & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        throw DatabaseBusyError(fmt::format("The database '{}' stayed busy for {} ms; '{}' did not read it.",
                                            databasePath, busyTimeout.count(), name));
    }
    if (hasJournal(databasePath)) {
        throw DatabaseBusyError(fmt::format("The database '{}' cannot be read ({}) while a journal lies beside it; "
                                            "'{}' did not read it.",
                                            databasePath, sqlite3_errstr(result), name));
    }
    logging::logDebug("The database '{}' cannot be read in place ({}), it is read as immutable.", databasePath,
                      sqlite3_errstr(result));
    session.close();
    return connect(existingFileUri(databasePath, "ro", "&immutable=1"), 0);
}

Poco::Data::Session openSession(const std::string& name, const std::string& databasePath,
                                std::chrono::milliseconds busyTimeout, DatabaseSession::Opening opening)
{
    try {
        setUpDatabaseLibrary();
        const auto timeout = static_cast<std::size_t>(connectionTimeoutSeconds.load());
        switch (opening) {
        case DatabaseSession::Opening::ExistingFileOnly: return connect(existingFileUri(databasePath, "rw"), timeout);
        case DatabaseSession::Opening::ExistingFileReadOnly: return readOnlySession(name, databasePath, busyTimeout);
        case DatabaseSession::Opening::CreateWhenMissing: break;
        }
        return connect(databasePath, timeout);
    } catch (const Poco::Exception& error) {
        throw GeneralDatabaseError(error, "Failed to connect to database '" + databasePath + "' for '" + name + "'.");
    }
}

/// The key of the session's file. SQLite resolved the path when it opened the file (every link in
/// it, "." and ".."); that name costs nothing more. A connection without one falls back to the
/// path's own resolution.
std::string databaseKeyOf(Poco::Data::Session& session, const std::string& databasePath)
{
    const std::string prefix = std::string(Poco::Data::SQLite::Connector::KEY) + ":///";
    if (databasePath.empty() || databasePath == ":memory:" || databasePath.rfind("file:", 0) == 0) {
        return prefix + databasePath;
    }
    const char* const opened = sqlite3_db_filename(Poco::Data::SQLite::Utility::dbHandle(session), "main");
    if (opened != nullptr && *opened != '\0') {
        return prefix + opened;
    }
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(databasePath, error);
    return prefix + (error ? databasePath : canonical.string());
}

void removeRunningSession(const std::string& key, const std::string& name) noexcept
{
    bool removed = false;
    try {
        auto& list = runningSessions();
        std::lock_guard<std::mutex> lock(list.mutex);
        const auto range = list.sessions.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == name) {
                list.sessions.erase(it);
                removed = true;
                break;
            }
        }
    } catch (...) {
    }
    if (!removed) {
        logging::logWarning("Failed to remove finished session '{}'.", name);
    }
}

} // namespace

DatabaseSession::DatabaseSession(std::string name, const std::string& databasePath,
                                 std::chrono::milliseconds busyTimeout, Opening opening)
    : Poco::Data::Session(openSession(name, databasePath, busyTimeout, opening)), name_(std::move(name)),
      busyTimeout_(busyTimeout.count()), key_(databaseKeyOf(*this, databasePath))
{
    writeLock_ = std::unique_lock<std::mutex>(writeMutexOf(key_), std::defer_lock);
    {
        auto& list = runningSessions();
        std::lock_guard<std::mutex> lock(list.mutex);
        list.sessions.emplace(key_, name_);
    }
    sqlite3* const handle = Poco::Data::SQLite::Utility::dbHandle(*this);
    int result = sqlite3_busy_handler(handle, &DatabaseSession::busyHandler, this);
    if (result == SQLITE_OK && opening == Opening::ExistingFileReadOnly) {
        result = sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        if (result == SQLITE_OK) {
            result = sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        }
    }
    if (result != SQLITE_OK) {
        // No destructor runs for a session that failed to open: take its entry back here.
        removeRunningSession(key_, name_);
        throw GeneralDatabaseError("Failed to set the SQLite busy handler. Error Code: " + std::to_string(result));
    }
}

void DatabaseSession::interruptWhen(std::function<bool()> check)
{
    interruptCheck_ = std::move(check);
    // Called every thousand virtual machine steps: cheap, and often enough for a query that
    // would otherwise never end.
    sqlite3_progress_handler(Poco::Data::SQLite::Utility::dbHandle(*this), 1000,
                             interruptCheck_ ? &DatabaseSession::progressHandler : nullptr, this);
}

int DatabaseSession::progressHandler(void* session)
{
    const auto* self = static_cast<const DatabaseSession*>(session);
    return self->interruptCheck_ && self->interruptCheck_() ? 1 : 0;
}

DatabaseSession::~DatabaseSession()
{
    removeRunningSession(key_, name_);
    if (writeLock_.owns_lock()) {
        writeLock_.unlock();
    }
}

void DatabaseSession::acquireWriteLock()
{
    if (writeLock_.owns_lock()) {
        throw GeneralDatabaseError(fmt::format("Session '{}' is already locked!", name_));
    }
    const bool inTransaction = isTransaction();
    if (inTransaction) {
        commit();
    }
    writeLock_.lock();
    if (inTransaction) {
        try {
            begin();
        } catch (...) {
            // Nobody would give back a lock whose taking failed: other writers would wait forever.
            writeLock_.unlock();
            throw;
        }
    }
}

void DatabaseSession::releaseWriteLock(OpenWork openWork)
{
    if (!writeLock_.owns_lock()) {
        throw GeneralDatabaseError(fmt::format("Session '{}' is already unlocked!", name_));
    }
    const bool inTransaction = isTransaction();
    std::exception_ptr failure;
    if (inTransaction) {
        try {
            if (openWork == OpenWork::Commit) {
                commit();
            } else {
                rollback();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Other writers must never stay blocked behind a failed commit.
    writeLock_.unlock();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (inTransaction) {
        begin();
    }
}

int DatabaseSession::busyHandler(void* userData, int invocations)
{
    try {
        auto* session = static_cast<DatabaseSession*>(userData);
        const auto pause = internals::busyPause(drawPauseDeviation());
        if (invocations % 100 == 0) {
            logging::logDebug("The session '{}' encountered a busy connection. Currently reattempted connection {} times.",
                              session->name_, invocations);
        }
        if (invocations < session->busyTimeout_ / 10) {
            internals::sleepFor(pause);
            return 1;
        }
        logging::logWarning("The session '{}' reached the maximum number of busy connection reattempts. Running Sessions: {}",
                            session->name_, runningSessionNames(session->key_));
    } catch (...) {
        // Nothing may escape into SQLite; giving up makes the statement fail as busy.
    }
    return 0;
}

std::string DatabaseSession::runningSessionNames(const std::string& databaseKey)
{
    std::multimap<std::string, std::string> copy;
    {
        auto& list = runningSessions();
        std::lock_guard<std::mutex> lock(list.mutex);
        copy = list.sessions;
    }
    std::string names;
    const auto range = copy.equal_range(databaseKey);
    for (auto it = range.first; it != range.second; ++it) {
        if (!names.empty()) {
            names += ", ";
        }
        names += "'" + it->second + "'";
    }
    return names;
}

namespace internals {

std::chrono::milliseconds busyPause(float draw)
{
    // The distribution never gives such values; the clamp only keeps the conversion defined.
    const float bounded = std::isnan(draw) ? 0.0F : std::clamp(draw, -1.0e6F, 1.0e6F);
    const std::int64_t pause = static_cast<std::int64_t>(std::trunc(bounded)) + 10;
    return std::chrono::milliseconds(pause < 0 ? 0 : pause);
}

void setPauseDraw(std::function<float()> draw)
{
    auto& hooks = pauseHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.draw = std::move(draw);
}

void setSleeper(std::function<void(std::chrono::milliseconds)> sleeper)
{
    auto& hooks = pauseHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    hooks.sleeper = std::move(sleeper);
}

void setConnectionTimeout(std::chrono::seconds timeout)
{
    connectionTimeoutSeconds = timeout.count() < 0 ? defaultConnectionTimeout.count() : timeout.count();
}

void sleepFor(std::chrono::milliseconds duration)
{
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        auto& hooks = pauseHooks();
        std::lock_guard<std::mutex> lock(hooks.mutex);
        sleeper = hooks.sleeper;
    }
    if (sleeper) {
        sleeper(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

} // namespace internals

} // namespace holvex::sql_fundamentals
