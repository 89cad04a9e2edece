#include "installation/LaunchingUpdaterFailedReport.h"

#include "logging/LogTemplate.h"
#include "diagnostics/ProblemReportSender.h"

namespace holvex::updater_metadata {

namespace internals {

LaunchingUpdaterFailedReport::LaunchingUpdaterFailedReport(const std::string& message,
                                                           const std::string& failureReason)
    : ClientSelfUpdateFailed(message, {}, {}, {}, {}, {}, {}, {}, failureReason, {}, reportSubtype)
{
}

} // namespace internals

bool scheduleLaunchingUpdaterFailedReport(const std::string& message, const std::string& failureReason)
{
    try {
        const std::shared_ptr<problem_reports::ProblemReportSender> sender =
            problem_reports::ProblemReportSender::instance();
        if (!sender) {
            logging::logWarning("No problem-report sender; dropping the report '{}'.", message);
            return false;
        }
        return sender->send<internals::LaunchingUpdaterFailedReport>(message, failureReason);
    } catch (const std::exception& exception) {
        logging::logError("Failed to schedule the launching-updater-failed report: {}", exception.what());
        return false;
    }
}

} // namespace holvex::updater_metadata
