#pragma once
// Facts about the machine that the frontend shows: the installed graphics driver versions per GPU
// vendor, read from the display adapters' registry entries, and the user's country.
//
// A driver version that cannot be read is logged and handed to the failure sink, which the
// problem-report sender installs when it is initialised (it sends the failure as a report); before
// that, or after the sender's shutdown, only the log line remains.

#include "foundation/Optional.h"
#include "foundation/Version.h"
#include "foundation/windows/WindowsRegistry.h"

#include <QString>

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

/// Takes each driver version that could not be read, with the message that was logged for it.
using DriverDetectionFailureSink = std::function<void(GpuVendors vendor, const std::string& message)>;
/// Installs the sink (an empty one removes it); safe to call while detection runs on other threads.
void setDriverDetectionFailureSink(DriverDetectionFailureSink sink);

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
