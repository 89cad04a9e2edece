#pragma once
// The entity-tag cache's database file and the exclusive use of it: every ETagsDb of the process
// holds one process-wide mutex from its construction until it is released early or destroyed,
// so that at most one use of the cache is active at a time.

#include "storage/DatabaseSession.h"
#include "storage/DatabaseStream.h"
#include "storage/OptimizedSessionInterface.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace holvex::etags_caching {

/// The storage folder joined with "etags.db", or "etags-<suffix>.db" for a non-empty suffix.
std::string etagsDatabasePath(const std::string& suffix);

/// A session named "ETags" + suffix on the cache file (busy time-out 1000 ms). Failures are
/// reported when the report gate allows it and thrown as GeneralDatabaseError "Creating ETags DB
/// session failed".
std::unique_ptr<sql_fundamentals::DatabaseSession> createETagsSession(const std::string& suffix);

/// A name for a use of the cache that identifies the request by its URL hash, never by the URL
/// itself (URLs may carry tokens): "<purpose> for <hash>".
std::string eTagsUseName(const std::string& purpose, const std::string& requestUrl);

class ETagsDb : public sql_fundamentals::OptimizedSessionInterface {
public:
    /// Waits for the process-wide entity-tag mutex, then opens the session. When opening fails,
    /// the mutex is given back and the error propagates.
    ETagsDb(std::string name, const std::string& suffix);
    ~ETagsDb() override;

    ETagsDb(const ETagsDb&) = delete;
    ETagsDb& operator=(const ETagsDb&) = delete;

    sql_fundamentals::DatabaseSession& session() override { return *session_; }
    /// Gives the entity-tag mutex back while the session stays open.
    void releaseEarly() override;
    /// Takes the entity-tag mutex again.
    void retake() override;

private:
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<sql_fundamentals::DatabaseSession> session_;
    std::string name_;
};

/// A write statement on the session that holds the session's write lock for its lifetime: an open
/// transaction is committed first (VACUUM cannot run inside one), then the lock is taken with a
/// guard named "SQLite VACUUM" unless the session holds it already. The caller streams "VACUUM"
/// into it and runs it.
class VacuumStatement : public sql_fundamentals::WriteStatement {
public:
    explicit VacuumStatement(sql_fundamentals::DatabaseSession& session);

private:
    std::optional<sql_fundamentals::DatabaseSessionLockGuard> guard_;
};

std::unique_ptr<VacuumStatement> makeVacuumStatement(sql_fundamentals::DatabaseSession& session);

} // namespace holvex::etags_caching
