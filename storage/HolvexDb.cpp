#include "storage/HolvexDb.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseFailureReporter.h"
#include "storage/StorageFolder.h"

#include <Poco/Exception.h>

#include <utility>

namespace holvex::product_storage::holvex_db {

namespace {

constexpr const char* databaseFileName = "holvex-2.0.db";

/// The database path, after making sure the file is there. The session opens only an existing
/// file anyway; the check gives a missing file its own root error (file not found).
std::string existingDatabasePath(const std::string& sessionName)
{
    std::string path = databasePath();
    if (!file_system::fileExists(path)) {
        throw sql_fundamentals::GeneralDatabaseError(Poco::FileNotFoundException(path),
                                                     "Failed to connect to database '" + path + "' for '"
                                                         + sessionName + "'.");
    }
    return path;
}

} // namespace

std::string databasePath()
{
    return (file_system::Path(sql_fundamentals::storageFolder()) / databaseFileName).text();
}

bool databaseExists()
{
    return file_system::fileExists(databasePath());
}

HolvexDb::HolvexDb(std::string sessionName) : HolvexDb(std::move(sessionName), fundamentals::steadyClock()) {}

HolvexDb::HolvexDb(std::string sessionName, const fundamentals::SimpleClock& clock, std::chrono::milliseconds deadline)
    : session_(sessionName, existingDatabasePath(sessionName), busyTimeout,
               sql_fundamentals::DatabaseSession::Opening::ExistingFileReadOnly),
      clock_(clock), transactionTime_(clock_)
{
    const auto end = clock_.now() + deadline;
    session_.interruptWhen([this, end, reported = false]() mutable {
        if (clock_.now() < end) {
            return false;
        }
        if (!std::exchange(reported, true)) {
            logging::logWarning("The session '{}' ran past its deadline; its statement is interrupted.",
                                session_.name());
        }
        return true;
    });
    logging::logDebug("Starting transaction for session '{}'.", session_.name());
    session_.begin();
}

HolvexDb::~HolvexDb()
{
    try {
        if (session_.isTransaction()) {
            logging::logDebug("Committing transaction for session '{}'.", session_.name());
            session_.commit();
        }
        logging::logDebug("The database session '{}' held the transaction for {} ms.", session_.name(),
                          transactionTime_.heldTime().count());
        session_.close();
    } catch (const Poco::Exception& error) {
        logging::logFatal(error, "Failed to finalise session {}.", session_.name());
        sql_fundamentals::reportDatabaseFinalisationFailure(session_.name(), error);
    } catch (const std::exception& error) {
        logging::logFatal("Failed to finalise session {}. {}", session_.name(), error.what());
    }
}

void HolvexDb::releaseEarly()
{
    if (session_.isTransaction()) {
        logging::logDebug("Committing transaction early for session '{}'.", session_.name());
        session_.commit();
        transactionTime_.stop();
        return;
    }
    logging::logDebug("Transaction already committed for session '{}'.", session_.name());
}

void HolvexDb::retake()
{
    if (session_.isTransaction()) {
        logging::logDebug("The session, '{}', is already in a transaction.", session_.name());
        return;
    }
    logging::logDebug("Starting transaction again for session '{}'.", session_.name());
    session_.begin();
    transactionTime_.start();
}

} // namespace holvex::product_storage::holvex_db
