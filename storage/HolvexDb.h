#pragma once
// The session on the desktop client's database file: one transaction for the object's whole
// life (given back early and taken again on request), so that a batch of reads sees one state of
// the database. The file belongs to the desktop client; this session never creates or changes it:
// it is opened read-only and defensively, and a session that has worked past its deadline has its
// statements interrupted, so a hostile or broken file can never hold its reader for long.

#include "foundation/time/Clock.h"
#include "storage/DatabaseSession.h"
#include "storage/OptimizedSessionInterface.h"

#include <string>

namespace holvex::product_storage::holvex_db {

/// The storage folder joined with "holvex-2.0.db".
std::string databasePath();

/// Whether a file exists at databasePath(). Creates nothing.
bool databaseExists();

class HolvexDb : public sql_fundamentals::OptimizedSessionInterface {
public:
    static constexpr std::chrono::milliseconds busyTimeout{15000};
    /// How long after its opening the session's statements may run.
    static constexpr std::chrono::milliseconds workDeadline{10000};

    /// Opens the session and begins its transaction. A missing database file is an error: throws
    /// GeneralDatabaseError with the connection message.
    explicit HolvexDb(std::string sessionName);
    /// The same, with the clock that times the transactions and the deadline (for tests).
    HolvexDb(std::string sessionName, const fundamentals::SimpleClock& clock,
             std::chrono::milliseconds deadline = workDeadline);
    /// Commits an open transaction, logs how long transactions were held and closes the session.
    /// Failures are logged and reported, never thrown.
    ~HolvexDb() override;

    HolvexDb(const HolvexDb&) = delete;
    HolvexDb& operator=(const HolvexDb&) = delete;

    sql_fundamentals::DatabaseSession& session() override { return session_; }
    /// Commits the open transaction early.
    void releaseEarly() override;
    /// Begins a transaction again.
    void retake() override;

private:
    sql_fundamentals::DatabaseSession session_;
    const fundamentals::SimpleClock& clock_;
    fundamentals::Stopwatch transactionTime_;
};

} // namespace holvex::product_storage::holvex_db
