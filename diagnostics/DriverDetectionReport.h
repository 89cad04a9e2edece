#pragma once
// The problem report of a graphics driver version that could not be read, and the sink that sends
// it for the driver detection.

#include "foundation/Optional.h"
#include "foundation/windows/SystemEnvironment.h"
#include "diagnostics/ProblemReport.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace holvex::system_environment {

/// The problem report of a driver version that could not be read.
class FailedDriverVersionDetectionReport : public problem_reports::ProblemReport {
public:
    static constexpr const char* reportType = "client_driver_detection_failed";
    static constexpr const char* reportSubtype = "driver_detection_failed";

    /// Throws what ProblemReport's constructor throws (BadOptionalAccess before the report sender
    /// was initialised).
    FailedDriverVersionDetectionReport(GpuVendors vendor, std::string message);
    ~FailedDriverVersionDetectionReport() override;

    const fundamentals::Optional<std::string>& gpuVendor() const noexcept { return gpuVendor_; }
    const fundamentals::Optional<std::string>& message() const noexcept { return message_; }

protected:
    /// Writes "gpu_vendor" and "cpp_error_message", each only when it holds a value.
    void addData(Poco::JSON::Object& data) const override;

private:
    fundamentals::Optional<std::string> gpuVendor_;
    fundamentals::Optional<std::string> message_;
};

/// Makes the driver detection send each failure through the process-wide problem-report sender
/// current at that moment (none before its initialisation or after its shutdown: then only the log
/// line remains). Each program calls it beside the sender's initialisation.
void installDriverDetectionReports();

} // namespace holvex::system_environment
