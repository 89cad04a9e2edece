#pragma once
// Facts about the machine that the frontend shows: the installed graphics driver versions per GPU
// vendor, read from the display adapters' registry entries, and the user's country.
//
// A driver version that cannot be read is logged and sent, as a FailedDriverVersionDetectionReport,
// through the process-wide problem-report sender (which throttles repeated reports of one kind).
// Before the program has initialised that sender, or after it was shut down, only the log line
// remains.

#include "foundation/Optional.h"
#include "foundation/Version.h"
#include "foundation/WindowsRegistry.h"
#include "logging/ProblemReport.h"

#include <QString>

#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

namespace holvex::system_environment {

enum class GpuVendors { Nvidia = 0, Amd = 1, Intel = 2 };

/// "Nvidia", "Amd", "Intel"; another value throws std::logic_error.
std::string toString(GpuVendors vendor);
std::ostream& operator<<(std::ostream& stream, GpuVendors vendor);

/// The key of the display adapters; each adapter is a subkey ("0000", "0001", ...).
inline constexpr const char* displayAdapterClassKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* driverVersionValue = "DriverVersion";
inline constexpr const char* adapterNameValue = "DriverDesc";
inline constexpr const char* amdSoftwareVersionValue = "RadeonSoftwareVersion";

using DriverVersion = fundamentals::Optional<fundamentals::Version>;
/// Reads one vendor's driver version from the registry positioned on one adapter's subkey.
using DriverVersionReader = std::function<DriverVersion(const operating_system::Registry&)>;
using DriverVersionReaders = std::map<GpuVendors, DriverVersionReader>;
using DriverVersions = std::map<GpuVendors, DriverVersion>;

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

/// Walks the adapter subkeys of the registry (opened on displayAdapterClassKey) and asks every
/// reader; per vendor of the readers the highest version found, or empty.
DriverVersions gpuDriverVersions(operating_system::Registry& registry, const DriverVersionReaders& readers);

/// {Nvidia: nvidiaDriverVersion, Amd: amdDriverVersion}.
const DriverVersionReaders& defaultDriverVersionReaders();

DriverVersion nvidiaDriverVersion(const operating_system::Registry& registry);
DriverVersion amdDriverVersion(const operating_system::Registry& registry);
/// The adapter's name ("DriverDesc").
fundamentals::Optional<QString> gpuModel(const operating_system::Registry& registry);
/// An NVIDIA driver version as the registry writes it ("31.0.15.3623") as the version users know
/// (536.23.0.0).
DriverVersion parseNvidiaDriverVersion(std::string text);

/// The user's country as an ISO 3166 three-letter code ("DEU"); empty after a debug line.
fundamentals::Optional<std::string> userCountryCode();

} // namespace holvex::system_environment

template <>
struct fmt::formatter<holvex::system_environment::GpuVendors> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::system_environment::GpuVendors vendor, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::system_environment::toString(vendor), context);
    }
};
