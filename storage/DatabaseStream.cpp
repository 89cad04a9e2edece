/*
 * Runs one entity operation against a session and turns its failure into the layer's errors. A
 * store or retrieve called on the session goes through a retry loop to the single-attempt version
 * on the stream, while deletes and existence checks run once. A storing attempt nests the write
 * lock, a transaction and the entity's own SQL, and undoes them from the inside out, so that the
 * lock is not free while a failed write is still open. Change notifications come last, after a
 * lock taken here is given back.
 */
#include "storage/DatabaseStream.h"

#include "logging/LogTemplate.h"
#include "storage/DatabaseFailureReporter.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <typeinfo>
#include <utility>

namespace holvex::sql_fundamentals {

namespace {

// Counts the repeats, not the calls: with 5, an attempt that stays locked is made 6 times with 5
// pauses between, 50 ms of pausing in all on top of the busy handler's own waits.
constexpr std::uint8_t maxRetries = 5;
constexpr std::chrono::milliseconds retryPause{10};
constexpr const char* databaseChannel = "Database";

// SQLite's own wording; the connector and older texts vary in letter case.
const std::string& malformedImageText()
{
    static const std::string text = "database disk image is malformed";
    return text;
}

bool containsIgnoringCase(const std::string& text, const std::string& part)
{
    const auto found = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char left, char right) {
        return std::tolower(static_cast<unsigned char>(left)) == std::tolower(static_cast<unsigned char>(right));
    });
    return found != text.end();
}

// Lock failures are recognised by the exception types the error recorded, since translate() has by
// then replaced the original exception with one of the layer's own. The typeid comparison is
// exact, so a class derived from DBLockedException would not count.
bool isLockError(const error_handling::TracedError& error)
{
    const auto& types = error.exceptionTypes();
    return std::any_of(types.begin(), types.end(), [](const std::type_info* type) {
        return *type == typeid(Poco::Data::SQLite::DBLockedException);
    });
}

// Hands the original error on as the cause, so that isLockError() can still find a lock failure in
// the new one. A failed attempt is reported here even when the retry loop goes on to repeat it.
[[noreturn]] void translate(DatabaseSession& session, const Poco::Exception& error, const char* operation,
                            const char* verb, const Entity& entity)
{
    reportDatabaseAccessError(session.name(), operation, error);
    if (isMalformedImageError(error)) {
        throw MalformedImageError(error, std::string("Malformed DB error while ") + verb + " " + typeName(entity) + ".");
    }
    throw GeneralDatabaseError(error, std::string("Unexpected DB error while ") + verb + " " + typeName(entity) + ".");
}

void execute(DatabaseSession& session, const char* sql)
{
    Poco::Data::Statement statement(session);
    statement << sql, Poco::Data::Keywords::now;
}

/// Makes a write all or nothing: when asked to and no transaction is open, begins one, which is
/// committed by commit() and rolled back when the write fails. The transaction is immediate: it
/// takes the file's write lock at once (waiting through the busy handler), so a write that reads
/// first never meets a writer of another connection halfway, where SQLite would fail at once.
class WriteTransaction {
public:
    // With `wanted` false, or inside a transaction that is already open, the object does nothing:
    // the write joins the open transaction, and whoever began that one decides on its commit.
    WriteTransaction(DatabaseSession& session, bool wanted) : session_(session)
    {
        if (wanted && !session_.isTransaction()) {
            execute(session_, "BEGIN IMMEDIATE");
            own_ = true;
        }
    }

    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit()
    {
        if (own_) {
            execute(session_, "COMMIT");
            // Cleared after the COMMIT has returned: when it throws, the destructor still rolls
            // the transaction back.
            own_ = false;
        }
    }

    ~WriteTransaction()
    {
        if (!own_) {
            return;
        }
        try {
            execute(session_, "ROLLBACK");
        } catch (const Poco::Exception& error) {
            logging::logError(error, "Rolling back the failed write of the session '{}' failed.", session_.name());
        } catch (...) {
            logging::logError("Rolling back the failed write of the session '{}' failed.", session_.name());
        }
    }

private:
    DatabaseSession& session_;
    bool own_ = false;
};

/// Gives the write lock back after a write. Should the commit of a longer transaction fail, the
/// write is rolled back and the transaction begun again: the failed attempt leaves nothing that a
/// later commit could still write.
void releaseAfterWrite(DatabaseSession& session, const std::function<void()>& release)
{
    try {
        release();
    } catch (...) {
        // A failed commit leaves the transaction open. Beginning a new one after the rollback
        // keeps the session inside a transaction, as the caller had it before the write.
        if (session.isTransaction()) {
            try {
                session.rollback();
                session.begin();
            } catch (const Poco::Exception& error) {
                logging::logError(error, "Rolling back the failed write of the session '{}' failed.", session.name());
            }
        }
        throw;
    }
}

// Compares counts instead of asking whether there is an exception at all, because the code may
// itself run during an unwinding. Started with 1 uncaught exception, a normal end sees 1 > 1 and
// commits, while leaving through a new exception sees 2 > 1 and rolls back.
DatabaseSession::OpenWork openWorkWhenLeaving(int uncaughtAtStart)
{
    return std::uncaught_exceptions() > uncaughtAtStart ? DatabaseSession::OpenWork::RollBack
                                                        : DatabaseSession::OpenWork::Commit;
}

bool announcesChange(DatabaseOperationResult result)
{
    return result == DatabaseOperationResult::Inserted || result == DatabaseOperationResult::Updated
           || result == DatabaseOperationResult::Removed;
}

} // namespace

DatabaseStatement::DatabaseStatement(DatabaseSession& session) : Poco::Data::Statement(session) {}

DatabaseStatement::~DatabaseStatement() = default;

DatabaseStream DatabaseSession::store(const Entity& entity)
{
    DatabaseStream stream(*this);
    invokeWithRetries(
        "DatabaseStream::store " + name_, [](DatabaseStream* target, const Entity& item) { target->store(item); },
        &stream, entity);
    return stream;
}

DatabaseStream DatabaseSession::retrieve(Entity& entity)
{
    DatabaseStream stream(*this);
    invokeWithRetries(
        "DatabaseStream::retrieve " + name_, [](DatabaseStream* target, Entity& item) { target->retrieve(item); },
        &stream, entity);
    return stream;
}

DatabaseStream& DatabaseStream::storeMoved(Entity&& entity)
{
    // Nothing is moved from: the entity is bound as const and kept intact, because a retry has to
    // store the same values again.
    const Entity& stored = entity;
    invokeWithRetries(
        "DatabaseStream::store(move) " + session_->name(),
        [](DatabaseStream* target, const Entity& item) { target->store(item); }, this, stored);
    return *this;
}

void DatabaseStream::store(const Entity& entity)
{
    DatabaseSession& session = *session_;
    EntityOperationResult result;
    try {
        std::optional<DatabaseSessionLockGuard> guard;
        if (!session.holdsWriteLock()) {
            // Taking the lock commits the earlier work of an open transaction and begins a new
            // one, so a rollback after a failure takes back this store alone.
            guard.emplace("Releasing Store Write Lock for session " + session.name(), session);
        }
        // Declared after the guard so that it is destroyed first: its rollback is done before the
        // write lock is given back. It begins a transaction when this attempt took the lock and
        // none is open; in a longer transaction the guard's release commits instead.
        WriteTransaction transaction(session, guard.has_value());
        result = entity.store(session);
        if (!isSuccess(result.result)) {
            throw GeneralDatabaseError(result.message);
        }
        transaction.commit();
        if (guard) {
            // Inside the attempt: a failing commit of a longer transaction is this store's failure.
            guard->release();
        }
    } catch (const Poco::Exception& error) {
        // The guard and the transaction are already unwound here, so neither the reporting nor a
        // retry pause that follows holds a lock taken by this attempt.
        translate(session, error, "store", "storing", entity);
    }
    // After the lock is given back, so that a failing notification cannot undo the stored data.
    if (announcesChange(result.result)) {
        entity.notifyChanged();
    }
}

void DatabaseStream::retrieve(Entity& entity)
{
    try {
        const EntityOperationResult result = entity.retrieve(*session_);
        if (!isSuccess(result.result)) {
            throw GeneralDatabaseError(result.message);
        }
    } catch (const Poco::Exception& error) {
        translate(*session_, error, "retrieve", "retrieving", entity);
    }
}

namespace internals {

void invokeWithRetries(const std::string& label, const std::function<void()>& attempt)
{
    std::uint8_t attempts = 0;
    const std::uint8_t max = maxRetries;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const error_handling::TracedError& error) {
            if (!isLockError(error)) {
                logging::logWarning("The function '{log}' invocation failed with a non-retry error. Will not retry. {error}",
                                    fmt::arg("log", label), fmt::arg("error", error.what()));
                throw;
            }
            logging::logWarning("The function '{log}' invocation failed. It has retried {attempts}/{max} times. {error}",
                                fmt::arg("log", label), fmt::arg("attempts", attempts), fmt::arg("max", max),
                                fmt::arg("error", error.what()));
            if (attempts >= max) {
                throw;
            }
        } catch (const Poco::Data::SQLite::DBLockedException& error) {
            logging::logWarning("The function '{log}' invocation failed. It has retried {attempts}/{max} times. {error}",
                                fmt::arg("log", label), fmt::arg("attempts", attempts), fmt::arg("max", max),
                                fmt::arg("error", error.what()));
            if (attempts >= max) {
                throw;
            }
        }
        ++attempts;
        sleepFor(retryPause);
    }
}

} // namespace internals

// Shared by the guard and the action its base class runs. The guard's own members are destroyed
// before its base, so the action keeps its own shared pointer to this state and can still read it
// then.
struct DatabaseSessionLockGuard::State {
    DatabaseSession* session = nullptr;
    bool tookLock = false;
    int uncaughtAtStart = 0;

    void release(DatabaseSession::OpenWork openWork)
    {
        if (!tookLock) {
            return;
        }
        // Cleared before the call because releaseWriteLock() gives the mutex back even when the
        // commit throws; a second release would then fail for a lock no longer held.
        tookLock = false;
        session->releaseWriteLock(openWork);
        logging::logChannelInformation(databaseChannel, "Released store write lock for session '{}'.",
                                       session->name());
    }
};

DatabaseSessionLockGuard::DatabaseSessionLockGuard(std::string name, DatabaseSession& session)
    : DatabaseSessionLockGuard(std::move(name), session, std::make_shared<State>())
{
}

DatabaseSessionLockGuard::DatabaseSessionLockGuard(std::string name, DatabaseSession& session,
                                                   std::shared_ptr<State> state)
    : ScopedAction(std::move(name), [state] { state->release(openWorkWhenLeaving(state->uncaughtAtStart)); }),
      state_(state)
{
    state->session = &session;
    state->uncaughtAtStart = std::uncaught_exceptions();
    logging::logChannelInformation(databaseChannel, "Taking store write lock for session '{}'.", session.name());
    session.acquireWriteLock();
    // Set after the lock is really taken: if acquireWriteLock() throws, the action finds false
    // here and leaves alone a lock that this guard did not take.
    state->tookLock = true;
}

void DatabaseSessionLockGuard::release()
{
    if (!isArmed()) {
        return;
    }
    logging::logDebug("Executing '{}'.", name());
    disarm();
    releaseAfterWrite(*state_->session, [this] { state_->release(DatabaseSession::OpenWork::Commit); });
}

void deleteEntry(DatabaseSession& session, const Entity& entity)
{
    {
        bool tookLock = false;
        const int uncaughtAtStart = std::uncaught_exceptions();
        const auto releaseLock = [&](DatabaseSession::OpenWork openWork) {
            if (!tookLock) {
                return;
            }
            tookLock = false;
            session.releaseWriteLock(openWork);
            logging::logChannelInformation(databaseChannel, "Released delete write lock for session '{}'.",
                                           session.name());
        };
        // Stands outside the try, so on failure the lock is given back while the translated
        // exception unwinds, after the transaction's rollback and the error report. The locals it
        // captures by reference are declared before it and so outlive it.
        fundamentals::ScopedAction release("Releasing Delete Write Lock for session " + session.name(),
                                           [&] { releaseLock(openWorkWhenLeaving(uncaughtAtStart)); });
        try {
            if (!session.holdsWriteLock()) {
                logging::logChannelInformation(databaseChannel, "Taking delete write lock for session '{}'.",
                                               session.name());
                session.acquireWriteLock();
                tookLock = true;
            }
            WriteTransaction transaction(session, tookLock);
            entity.remove(session);
            transaction.commit();
            if (tookLock) {
                // Inside the attempt: a failing commit of a longer transaction is this delete's failure.
                logging::logDebug("Executing '{}'.", release.name());
                release.disarm();
                releaseAfterWrite(session, [&] { releaseLock(DatabaseSession::OpenWork::Commit); });
            }
        } catch (const Poco::Exception& error) {
            translate(session, error, "delete", "deleting", entity);
        }
    }
    // Reached whenever the delete did not throw; nothing here checks whether a row was really
    // there.
    entity.notifyChanged();
}

bool hasEntry(DatabaseSession& session, const Entity& entity)
{
    return hasEntry(session, entity, [&] { return entity.exists(session); });
}

// A failed check gives the same false as a missing entity, so the answer alone cannot tell them
// apart. Exceptions outside the Poco hierarchy pass through.
bool hasEntry(DatabaseSession& session, const Entity& entity, const std::function<bool()>& exists)
{
    try {
        return exists();
    } catch (const Poco::Exception& error) {
        reportDatabaseAccessError(session.name(), "hasEntry", error);
        if (isMalformedImageError(error)) {
            logging::logError(error, "Malformed DB error while testing for existence of '{}'.", typeName(entity));
        } else {
            logging::logError(error, "Unexpected DB error while testing for existence of '{}'.", typeName(entity));
        }
        return false;
    }
}

bool isMalformedImageError(const Poco::Exception& error)
{
    if (dynamic_cast<const Poco::Data::SQLite::CorruptImageException*>(&error) != nullptr) {
        return true;
    }
    // The text search covers errors that carry SQLite's message under another exception class, in
    // whichever of the three texts holds it.
    const std::string& text = malformedImageText();
    return containsIgnoringCase(error.message(), text) || containsIgnoringCase(error.what(), text)
           || containsIgnoringCase(error.displayText(), text);
}

} // namespace holvex::sql_fundamentals
