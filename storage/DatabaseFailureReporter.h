#pragma once
// Where the storage layer sends its database failures: a gate that decides whether a failure is
// worth a problem message, and the two problem messages about database sessions.
//
// The problem-message sender installs the real reporter with setDatabaseFailureReporter. Until
// then the default reporter lets every failure through its gate and only logs the messages.

#include <exception>
#include <memory>
#include <string>

namespace Poco {
class Exception;
}

namespace holvex::sql_fundamentals {

class DatabaseFailureReporter {
public:
    virtual ~DatabaseFailureReporter() = default;

    /// Whether a failure caught by a session is worth a problem message.
    virtual bool shouldSendSqliteProblemReport(const std::string& sessionName, const std::exception& error) const;
    /// The "Database-Session-Access-Error" message.
    virtual void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                                const std::string& error) const;
    /// The "Database-Session-Finalisation-Failed" message.
    virtual void sendDatabaseSessionFinalisationFailed(const std::string& sessionName,
                                                       const std::string& error) const;
};

/// The reporter in use.
std::shared_ptr<const DatabaseFailureReporter> databaseFailureReporter();

/// Installs a reporter; a null pointer restores the default.
void setDatabaseFailureReporter(std::shared_ptr<const DatabaseFailureReporter> reporter);

/// Sends the access-error message for a Poco failure of an operation when the gate allows it.
/// Never throws.
void reportDatabaseAccessError(const std::string& sessionName, const std::string& operation,
                               const Poco::Exception& error) noexcept;

/// Sends the finalisation-failed message ("message -- what") when the gate allows it. Never throws.
void reportDatabaseFinalisationFailure(const std::string& sessionName, const Poco::Exception& error) noexcept;

} // namespace holvex::sql_fundamentals
