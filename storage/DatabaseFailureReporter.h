#pragma once
// Where the storage layer sends its database failures: a gate that decides whether a failure is
// worth a problem message, and the two problem messages about database sessions.
//
// The reporter in use is the problem messages' own: a low-disk-space gate, and the process-wide
// problem-message sender, which throttles and posts the messages.

#include <exception>
#include <memory>
#include <string>

namespace Poco {
class Exception;
}

namespace holvex::sql_fundamentals {

/// Forwards to the problem messages. Tests derive from it to record or only log what the layer
/// reports.
class DatabaseFailureReporter {
public:
    virtual ~DatabaseFailureReporter() = default;

    /// Whether a failure caught by a session is worth a problem message: with at most 1 GiB free
    /// on the volume of the storage path or of the temporary folder, only a failure to find the
    /// database (Poco::Data::UnknownDataBaseException) is; otherwise every failure is.
    virtual bool shouldSendSqliteProblemReport(const std::string& sessionName, const std::exception& error) const;
    /// The "Database-Session-Access-Error" message.
    virtual void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                                const std::string& error) const;
    /// The "Database-Session-Finalisation-Failed" message.
    virtual void sendDatabaseSessionFinalisationFailed(const std::string& sessionName,
                                                       const std::string& error) const;
};

/// The reporter in use: the one installed, else the problem messages' own.
std::shared_ptr<const DatabaseFailureReporter> databaseFailureReporter();

/// Test seam: installs a reporter in place of the problem messages' own (so that failures a test
/// provokes on purpose are recorded instead of posted); a null pointer restores the real one.
void setDatabaseFailureReporter(std::shared_ptr<const DatabaseFailureReporter> reporter);

/// Sends the access-error message for a Poco failure of an operation when the gate allows it.
/// Never throws.
void reportDatabaseAccessError(const std::string& sessionName, const std::string& operation,
                               const Poco::Exception& error) noexcept;

/// Sends the finalisation-failed message ("message -- what") when the gate allows it. Never throws.
void reportDatabaseFinalisationFailure(const std::string& sessionName, const Poco::Exception& error) noexcept;

} // namespace holvex::sql_fundamentals
