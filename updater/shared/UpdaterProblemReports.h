#pragma once
// The updater's problem reports about self-updates that went wrong, each a
// "client_self_update_failed" report that fills only its own facts, and the one-line form of the
// updater's options that they carry.

#include "foundation/CmdlineOptions.h"
#include "diagnostics/ClientSelfUpdateFailed.h"
#include "diagnostics/ProblemReportSender.h"

#include <exception>
#include <string>
#include <utility>

namespace holvex::updater_shared {

enum class FileManipulationType {
    FailedCreatingDirectoriesForPath = 0,
    FailedRemovingFiles = 1,
    FailedExtractingFiles = 2,
    FailedMovingFiles = 3,
};

/// "failed_creating_directories_for_path", "failed_removing_files", "failed_extracting_files",
/// "failed_moving_files"; another value throws std::logic_error.
std::string toString(FileManipulationType type);

enum class SelfUpdateFailureReason { HashMismatch = 0, Locking = 1 };

/// "self_update_failed_hash_mismatch", "self_update_failed_locking"; another value throws
/// std::logic_error.
std::string toString(SelfUpdateFailureReason reason);

// Every constructor throws what ProblemReport's constructor throws (before the report sender was
// initialised) and the name conversions' logic errors.

/// Subtype: the manipulation's name; "destination_path", "problematic_path", "cpp_exception",
/// "cpp_error_message".
class FailedFileManipulationReport : public problem_reports::ClientSelfUpdateFailed {
public:
    FailedFileManipulationReport(FileManipulationType type, const std::string& destinationPath,
                                 const std::string& problematicPath, const std::string& exception,
                                 const std::string& exceptionMessage);
};

/// Subtype "invalid_self_update_manifest_signature"; "context" (the signature's path).
class InvalidSelfUpdateManifestSignatureReport : public problem_reports::ClientSelfUpdateFailed {
public:
    explicit InvalidSelfUpdateManifestSignatureReport(const std::string& context);
};

/// Subtype: the reason's name; "destination_path", "process_arguments".
class SelfUpdateFailedReport : public problem_reports::ClientSelfUpdateFailed {
public:
    SelfUpdateFailedReport(SelfUpdateFailureReason reason, const std::string& destinationPath,
                           const std::string& processArguments);
};

/// Subtype "self_update_parsing_error"; "destination_path", "context".
class SelfUpdateParsingErrorReport : public problem_reports::ClientSelfUpdateFailed {
public:
    SelfUpdateParsingErrorReport(const std::string& destinationPath, const std::string& context);
};

/// Subtype "self_update_server_error"; "destination_path", "response_code".
class SelfUpdateServerErrorReport : public problem_reports::ClientSelfUpdateFailed {
public:
    SelfUpdateServerErrorReport(const std::string& destinationPath, int responseCode);
};

/// An exception's own text: a TracedError's message without the stack trace its what() carries,
/// what() for any other exception.
std::string exceptionText(const std::exception& error);

/// Logs "Failed to schedule problem report. <text>" for a report that could not be queued.
void logUnscheduledReport(const std::exception& error) noexcept;

/// Queues a new report with the process-wide problem-report sender, when there is one. An update
/// never fails for its report: one that cannot be built or queued is logged and dropped.
template <typename Report, typename... Args>
void queueReport(Args&&... args) noexcept
{
    try {
        if (const auto sender = problem_reports::ProblemReportSender::instance()) {
            sender->send<Report>(std::forward<Args>(args)...);
        }
    } catch (const std::exception& error) {
        logUnscheduledReport(error);
    }
}

} // namespace holvex::updater_shared

namespace holvex::commandline {

/// Every given option in name order, joined by blanks: "/name" for an empty value, otherwise
/// "/name='value'" with every backslash of the value turned into a forward slash.
std::string toReportText(const CmdlineOptions& options);

} // namespace holvex::commandline
