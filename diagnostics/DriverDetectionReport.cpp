/*
 * Turns a failed driver version detection into a problem report: the installed sink takes the
 * vendor and message, the current sender builds the report from them, and addData supplies its
 * JSON fields.
 */
#include "diagnostics/DriverDetectionReport.h"

#include "logging/LogTemplate.h"
#include "diagnostics/ProblemReportSender.h"

#include <exception>
#include <memory>

namespace holvex::system_environment {

FailedDriverVersionDetectionReport::FailedDriverVersionDetectionReport(GpuVendors vendor, std::string message)
    : ProblemReport(reportType, reportSubtype), gpuVendor_(toString(vendor)), message_(std::move(message))
{
}

FailedDriverVersionDetectionReport::~FailedDriverVersionDetectionReport() = default;

void FailedDriverVersionDetectionReport::addData(Poco::JSON::Object& data) const
{
    if (gpuVendor_) {
        data.set("gpu_vendor", *gpuVendor_);
    }
    // An empty message still counts as a value, so its key is written with an empty string.
    if (message_) {
        data.set("cpp_error_message", *message_);
    }
}

void installDriverDetectionReports()
{
    setDriverDetectionFailureSink([](GpuVendors vendor, const std::string& message) {
        // Looked up at each failure, not captured at installation, so the sink holds no sender
        // between failures; this local shared pointer keeps the sender alive until the send
        // returns.
        const std::shared_ptr<problem_reports::ProblemReportSender> sender =
            problem_reports::ProblemReportSender::instance();
        if (!sender) {
            return;
        }
        try {
            sender->send<FailedDriverVersionDetectionReport>(vendor, message);
        } catch (const std::exception& error) {
            // Detection never fails because its report could not be built.
            logging::logError("Failed to schedule problem report. {}", error.what());
        }
    });
}

} // namespace holvex::system_environment
