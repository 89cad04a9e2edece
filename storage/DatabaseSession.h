#pragma once
// A named connection to one SQLite database file.
//
// On top of the plain Poco Data session it adds a busy handler that pauses about 10 ms and retries
// until the session's busy time-out is spent; a process-wide list of the open sessions, so that a
// session that gives up can name the sessions working on the same file; and one write mutex per
// database file, shared by every session of the process on that file, which the store and delete
// operations hold around their writes.

#include <Poco/Data/Session.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace holvex::sql_fundamentals {

class DatabaseStream;
class Entity;

class DatabaseSession : public Poco::Data::Session {
public:
    /// What releasing the write lock does with a transaction that is open.
    enum class OpenWork { Commit, RollBack };

    /// Whether opening may create a missing database file. ExistingFileReadOnly opens another
    /// program's file for reading only, in SQLite's defensive mode and without trusting its schema
    /// (its views and triggers call no function with side effects). It waits up to the busy
    /// time-out for a program writing the file, and reads without locks (as immutable) only a file
    /// that cannot be locked at all and has no journal beside it. Such a file is opened once (again
    /// only to read it as immutable), and a failed open is not tried again.
    enum class Opening { CreateWhenMissing, ExistingFileOnly, ExistingFileReadOnly };

    /// Opens the database file. Throws GeneralDatabaseError, also for a missing file when opening
    /// only an existing file; DatabaseBusyError when another program's file stays busy for the busy
    /// time-out, or a journal beside it says it may be half written.
    DatabaseSession(std::string name, const std::string& databasePath, std::chrono::milliseconds busyTimeout,
                    Opening opening = Opening::CreateWhenMissing);
    ~DatabaseSession();

    DatabaseSession(const DatabaseSession&) = delete;
    DatabaseSession(DatabaseSession&&) = delete;
    DatabaseSession& operator=(const DatabaseSession&) = delete;
    DatabaseSession& operator=(DatabaseSession&&) = delete;

    const std::string& name() const noexcept { return name_; }
    /// Equal for every session on the same database file (the connector and the file's canonical
    /// path), different for different files. Keys the running-session list and the write mutexes.
    const std::string& databaseKey() const noexcept { return key_; }
    std::chrono::milliseconds busyTimeout() const noexcept { return std::chrono::milliseconds(busyTimeout_); }

    bool holdsWriteLock() const noexcept { return writeLock_.owns_lock(); }
    /// Commits an open transaction, waits for the file's write mutex and begins a new transaction
    /// when one was open. Throws GeneralDatabaseError when the session already holds the lock.
    void acquireWriteLock();
    /// Commits (or rolls back) an open transaction, gives the write mutex back and begins a new
    /// transaction when one was open. The mutex is given back even when the commit fails; the
    /// failure is then thrown and the transaction stays open. Throws GeneralDatabaseError when the
    /// session does not hold the lock.
    void releaseWriteLock(OpenWork openWork = OpenWork::Commit);

    /// Stores the entity under the write lock, retrying while the database is locked.
    DatabaseStream store(const Entity& entity);
    /// Loads the entity, retrying while the database is locked.
    DatabaseStream retrieve(Entity& entity);

    /// Installed with sqlite3_busy_handler; the user data is the session. Returns 1 to let SQLite
    /// try again (after a pause of about 10 ms) and 0 to give up.
    static int busyHandler(void* session, int invocations);

    /// From now on every statement of the session that is still running when `check` answers true
    /// is interrupted (SQLite's progress handler; it fails with an interruption error). An empty
    /// function removes the check.
    void interruptWhen(std::function<bool()> check);
    /// The names of the sessions registered under a database key, each in single quotes,
    /// separated by ", ", in the list's order.
    static std::string runningSessionNames(const std::string& databaseKey);

private:
    static int progressHandler(void* session);

    std::string name_;
    std::function<bool()> interruptCheck_;
    std::unique_lock<std::mutex> writeLock_;
    std::int64_t busyTimeout_;
    std::string key_;
};

/// The database library's set-up, made once per process: SQLite's initialisation, the guard on its
/// file opens and the registration of the connector the sessions open through. The first opening of
/// a session makes it when it was not made before; a program that opens its first session some time
/// after it starts (the launcher's game detection) makes it as it starts instead, so that opening
/// does not wait for it. Any thread, any number of times.
void setUpDatabaseLibrary();

namespace internals {

/// The busy handler's pause for a draw of its normal distribution (mean 0, deviation 3):
/// the draw truncated toward zero plus 10 ms, never below 0.
std::chrono::milliseconds busyPause(float draw);

/// Replaces the draw of the busy handler's distribution; an empty function restores the
/// process-wide random generator. For tests.
void setPauseDraw(std::function<float()> draw);

/// Replaces how the storage layer sleeps (busy pauses and retry pauses); an empty function
/// restores a real sleep on the calling thread. For tests.
void setSleeper(std::function<void(std::chrono::milliseconds)> sleeper);

/// Replaces the connection time-out (60 s) within which a failing open is attempted again; a
/// negative value restores it. For tests.
void setConnectionTimeout(std::chrono::seconds timeout);

/// Sleeps through the current sleeper.
void sleepFor(std::chrono::milliseconds duration);

} // namespace internals

} // namespace holvex::sql_fundamentals
