/*
 * Turns a Poco failure of a database session into a problem message, if the reporter in use lets
 * it through. Both report functions fetch that reporter, ask its gate and then call the matching
 * send method, which the base class forwards to the problem messages. The installed reporter is
 * process-wide state behind a mutex; whatever a reporter throws ends in the log, not in the
 * caller.
 */
#include "storage/DatabaseFailureReporter.h"

#include "diagnostics/ProblemMessageSender.h"
#include "foundation/files/FileOperations.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "platform/Preferences.h"

#include <Poco/Data/DataException.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <cstdint>

#include <mutex>
#include <utility>

namespace holvex::sql_fundamentals {

namespace {

constexpr std::uint64_t lowDiskSpaceLimit = 1073741824;

// Guards the pointer in installedReporter(), so hold it for as long as the returned reference is
// used.
std::mutex reporterMutex;

std::shared_ptr<const DatabaseFailureReporter>& installedReporter()
{
    static std::shared_ptr<const DatabaseFailureReporter> reporter;
    return reporter;
}

const std::shared_ptr<const DatabaseFailureReporter>& defaultReporter()
{
    // Needs no lock: the language makes the initialisation of a local static thread-safe, and the
    // pointer never changes afterwards.
    static const auto reporter = std::make_shared<const DatabaseFailureReporter>();
    return reporter;
}

} // namespace

bool DatabaseFailureReporter::shouldSendSqliteProblemReport(const std::string& sessionName,
                                                            const std::exception& error) const
{
    const std::uint64_t databaseFree = file_system::GetFreeSpace(preferences::Preferences::instance().storagePath());
    const std::uint64_t temporaryFree = file_system::GetFreeSpace(Poco::Path::temp());
    // Logged before the decision, so a failure that is held back still leaves its trace.
    logging::logWarning("Checking if the SQLite problem report should be sent for the session '{}'. The db drive has "
                        "{}B of available space left and the tmp drive has {}B left. Error: {}.",
                        sessionName, databaseFree, temporaryFree, logging::outsideText(error.what()));
    // The limit itself counts as low: 1073741824 bytes free on either drive closes the gate to
    // most failures, 1073741825 on both leaves it open.
    if (databaseFree <= lowDiskSpaceLimit || temporaryFree <= lowDiskSpaceLimit) {
        return dynamic_cast<const Poco::Data::UnknownDataBaseException*>(&error) != nullptr;
    }
    return true;
}

void DatabaseFailureReporter::sendDatabaseSessionAccessError(const std::string& sessionName,
                                                             const std::string& operation,
                                                             const std::string& error) const
{
    problem_reports::sendDatabaseSessionAccessError(sessionName, operation, error);
}

void DatabaseFailureReporter::sendDatabaseSessionFinalisationFailed(const std::string& sessionName,
                                                                    const std::string& error) const
{
    problem_reports::sendDatabaseSessionFinalisationFailed(sessionName, error);
}

std::shared_ptr<const DatabaseFailureReporter> databaseFailureReporter()
{
    // The caller gets its own shared_ptr, copied under the lock, so a reporter replaced meanwhile
    // lives until that caller is done. The lock is not held while the reporter works.
    std::lock_guard<std::mutex> lock(reporterMutex);
    const auto& reporter = installedReporter();
    return reporter ? reporter : defaultReporter();
}

void setDatabaseFailureReporter(std::shared_ptr<const DatabaseFailureReporter> reporter)
{
    std::lock_guard<std::mutex> lock(reporterMutex);
    // The previous reporter may be destroyed here with the mutex held, so its destructor must not
    // call databaseFailureReporter().
    installedReporter() = std::move(reporter);
}

void reportDatabaseAccessError(const std::string& sessionName, const std::string& operation,
                               const Poco::Exception& error) noexcept
{
    // An exception leaving this noexcept function would end the process, so the gate and the
    // sending both run inside the try.
    try {
        const auto reporter = databaseFailureReporter();
        if (reporter->shouldSendSqliteProblemReport(sessionName, error)) {
            reporter->sendDatabaseSessionAccessError(sessionName, operation, error.displayText());
        }
    } catch (const std::exception& failure) {
        logging::logError("Reporting the database failure of the session '{}' failed: {}", sessionName,
                          failure.what());
    } catch (...) {
        logging::logError("Reporting the database failure of the session '{}' failed.", sessionName);
    }
}

void reportDatabaseFinalisationFailure(const std::string& sessionName, const Poco::Exception& error) noexcept
{
    try {
        const auto reporter = databaseFailureReporter();
        if (reporter->shouldSendSqliteProblemReport(sessionName, error)) {
            // Poco's what() gives only the exception's class text, so the message goes in front: a
            // NotFoundException("x") is sent as "x -- Not found".
            reporter->sendDatabaseSessionFinalisationFailed(sessionName,
                                                            error.message() + " -- " + error.what());
        }
    } catch (const std::exception& failure) {
        logging::logError("Reporting the database failure of the session '{}' failed: {}", sessionName,
                          failure.what());
    } catch (...) {
        logging::logError("Reporting the database failure of the session '{}' failed.", sessionName);
    }
}

} // namespace holvex::sql_fundamentals
