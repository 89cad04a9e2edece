#pragma once
// The road from an entity to the database: statements, the stream operations that run one entity
// operation under the write lock and repeat it while the database is locked, the delete and
// existence functions, and the translation of database failures into the layer's errors.

#include "foundation/ScopedAction.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseSession.h"
#include "storage/Entity.h"

#include <Poco/Data/Statement.h>

#include <functional>
#include <memory>
#include <string>

namespace Poco {
class Exception;
}

namespace holvex::sql_fundamentals {

/// A statement on a session. Statements take no lock: the store and delete operations do.
class DatabaseStatement : public Poco::Data::Statement {
public:
    explicit DatabaseStatement(DatabaseSession& session);
    virtual ~DatabaseStatement();
};

/// A query.
class ReadStatement : public DatabaseStatement {
public:
    using DatabaseStatement::DatabaseStatement;
};

/// A modification.
class WriteStatement : public DatabaseStatement {
public:
    using DatabaseStatement::DatabaseStatement;
};

/// The session on which a store or retrieve ran, so that further stores can be chained.
class DatabaseStream {
public:
    explicit DatabaseStream(DatabaseSession& session) : session_(&session) {}

    DatabaseSession& session() const noexcept { return *session_; }

    /// Stores the entity on the stream's session, retrying while the database is locked.
    DatabaseStream& storeMoved(Entity&& entity);

    /// One attempt: takes the write lock unless the session holds it, stores the entity (all or
    /// nothing when this attempt took the lock), gives the lock back, then notifies the change.
    void store(const Entity& entity);
    /// One attempt: loads the entity.
    void retrieve(Entity& entity);

private:
    DatabaseSession* session_;
};

namespace internals {

void invokeWithRetries(const std::string& label, const std::function<void()>& attempt);

} // namespace internals

/// Calls operation(stream, entity) until it returns. A database-locked failure is retried up to
/// 5 times, 10 ms apart; other errors are logged and rethrown, other exceptions pass unlogged.
template <typename Operation, typename EntityType>
void invokeWithRetries(const std::string& label, Operation&& operation, DatabaseStream* stream, EntityType& entity)
{
    internals::invokeWithRetries(label, [&] { operation(stream, entity); });
}

/// Holds the session's write lock for its lifetime. Destroyed while an exception unwinds, it rolls
/// back the open transaction instead of committing it. It gives back only a lock it took.
class DatabaseSessionLockGuard : public fundamentals::ScopedAction {
public:
    DatabaseSessionLockGuard(std::string name, DatabaseSession& session);

    /// Gives the lock back now, committing the open transaction; unlike the destructor it throws
    /// when that commit fails, so that a write that was not kept is never taken for done.
    void release();

private:
    struct State;
    DatabaseSessionLockGuard(std::string name, DatabaseSession& session, std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

/// Removes the entity's row(s) under the write lock. No retries.
void deleteEntry(DatabaseSession& session, const Entity& entity);

/// Whether the entity exists; false (logged and reported) on any database error. No retries.
bool hasEntry(DatabaseSession& session, const Entity& entity);
/// The same with the entity's existence asked by `exists` (a query prepared elsewhere, say).
bool hasEntry(DatabaseSession& session, const Entity& entity, const std::function<bool()>& exists);

/// Whether the failure reports a corrupt database file.
bool isMalformedImageError(const Poco::Exception& error);

} // namespace holvex::sql_fundamentals
