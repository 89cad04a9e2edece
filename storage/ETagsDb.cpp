#include "storage/ETagsDb.h"

#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseFailureReporter.h"
#include "storage/ETag.h"
#include "storage/StorageFolder.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace holvex::etags_caching {

namespace {

constexpr const char* databaseChannel = "Database";
constexpr std::chrono::milliseconds eTagsBusyTimeout{1000};

// Created before main; every ETagsDb of the process, whatever its suffix, takes it.
std::mutex eTagsMutex;

void reportSessionFailure(const std::string& sessionName, const std::exception& error) noexcept
{
    try {
        const auto reporter = sql_fundamentals::databaseFailureReporter();
        if (reporter->shouldSendSqliteProblemReport(sessionName, error)) {
            reporter->sendDatabaseSessionAccessError(sessionName, "create session", error.what());
        }
    } catch (const std::exception& failure) {
        logging::logError("Reporting the database failure of the session '{}' failed: {}", sessionName,
                          failure.what());
    } catch (...) {
        logging::logError("Reporting the database failure of the session '{}' failed.", sessionName);
    }
}

} // namespace

std::string etagsDatabasePath(const std::string& suffix)
{
    const std::string fileName = fmt::format("etags{}.db", suffix.empty() ? std::string() : "-" + suffix);
    return (file_system::Path(sql_fundamentals::storageFolder()) / fileName).text();
}

std::unique_ptr<sql_fundamentals::DatabaseSession> createETagsSession(const std::string& suffix)
{
    const std::string sessionName = "ETags" + suffix;
    try {
        return std::make_unique<sql_fundamentals::DatabaseSession>(sessionName, etagsDatabasePath(suffix),
                                                                   eTagsBusyTimeout);
    } catch (const std::exception& error) {
        reportSessionFailure(sessionName, error);
        throw sql_fundamentals::GeneralDatabaseError(error, "Creating ETags DB session failed");
    }
}

std::string eTagsUseName(const std::string& purpose, const std::string& requestUrl)
{
    return purpose + " for " + requestUrlHash(requestUrl);
}

ETagsDb::ETagsDb(std::string name, const std::string& suffix)
    : lock_(eTagsMutex), session_(createETagsSession(suffix)), name_(std::move(name))
{
    // Should opening throw, the lock member is destroyed and gives the mutex back.
    logging::logChannelInformation(databaseChannel, "Taking lock for session {}.", name_);
}

ETagsDb::~ETagsDb()
{
    try {
        session_->close();
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Closing the session {} failed.", name_);
    } catch (const std::exception& error) {
        logging::logError("Closing the session {} failed. {}", name_, error.what());
    }
    logging::logChannelInformation(databaseChannel, "Releasing lock for session {}.", name_);
    session_.reset();
    if (lock_.owns_lock()) {
        lock_.unlock();
    }
}

void ETagsDb::releaseEarly()
{
    if (!lock_.owns_lock()) {
        logging::logDebug("Unlocking already unlocked session {}.", name_);
        return;
    }
    try {
        lock_.unlock();
        logging::logDebug("Early releasing lock for session {}.", name_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::operation_not_permitted) {
            logging::logDebug("Unlocking already unlocked session {}", name_);
            return;
        }
        throw error_handling::TracedError(
            error, fmt::format("Unable to early release lock for session {}. Error code: {}", name_,
                               error.code().message()));
    }
}

void ETagsDb::retake()
{
    if (lock_.owns_lock()) {
        logging::logDebug("Locking already locked session {}.", name_);
        return;
    }
    try {
        lock_.lock();
        logging::logDebug("Retaking lock for session {}.", name_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::resource_deadlock_would_occur) {
            logging::logDebug("Locking already locked session {}.", name_);
            return;
        }
        throw error_handling::TracedError(
            error, fmt::format("Unable to retake lock for session {}. Error code: {}", name_, error.code().message()));
    }
}

VacuumStatement::VacuumStatement(sql_fundamentals::DatabaseSession& session) : WriteStatement(session)
{
    if (session.isTransaction()) {
        session.commit();
    }
    if (!session.holdsWriteLock()) {
        guard_.emplace("SQLite VACUUM", session);
    }
}

std::unique_ptr<VacuumStatement> makeVacuumStatement(sql_fundamentals::DatabaseSession& session)
{
    return std::make_unique<VacuumStatement>(session);
}

} // namespace holvex::etags_caching
