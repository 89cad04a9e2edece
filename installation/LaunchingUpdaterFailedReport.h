#pragma once
// The problem report of an updater run that could not be started (or whose copy failed its check).

#include "diagnostics/ClientSelfUpdateFailed.h"

#include <string>

namespace holvex::updater_metadata {

namespace internals {

/// A "client_self_update_failed" report of subtype "launching_updater_failed" with the failure
/// message as "problematic_path" and the failure reason's name as "failure_reason".
class LaunchingUpdaterFailedReport : public problem_reports::ClientSelfUpdateFailed {
public:
    static constexpr const char* reportSubtype = "launching_updater_failed";

    /// Throws what ProblemReport's constructor throws (before the report sender was initialised).
    LaunchingUpdaterFailedReport(const std::string& message, const std::string& failureReason);
};

} // namespace internals

/// Hands the report to the process-wide problem-report sender, which throttles it; false when there
/// is no sender or it did not queue the report. Never throws.
bool scheduleLaunchingUpdaterFailedReport(const std::string& message, const std::string& failureReason);

} // namespace holvex::updater_metadata
