#pragma once
// Control of system services through the service control manager: start, stop, query, install
// (after the signer check) and remove. Failures are OperatingSystemError with the texts the
// callers log, or a logged false where a function answers a bool.
#include "foundation/TracedError.h"
#include "oslayer/processes/ServiceControl.h"
#include "updater/service_client/ServiceControlTiming.h"
#include <chrono>
#include <string>

namespace holvex::service_library {
class ServiceController;
}

namespace holvex::operating_system {

class OperatingSystemError : public error_handling::TracedError {
public:
    explicit OperatingSystemError(std::string message) : TracedError(std::move(message)) {}
    OperatingSystemError(const std::exception& cause, std::string message) : TracedError(cause, std::move(message)) {}
};

namespace system_service {

inline constexpr const char* serviceExecutableName = "HolvexClientService.exe";
inline constexpr std::chrono::seconds waitLimit{20};
inline constexpr std::chrono::milliseconds pollPeriod{30};
inline constexpr std::chrono::milliseconds pendingDeletePollPeriod{500};
/// What every caller gets unless it hands in its own.
const ServiceControlTiming& defaultTiming();

bool serviceExists(const std::string& name);
void startService(const std::string& name);
void requestServiceStop(const std::string& name);
void stopService(const std::string& name, const ServiceControlTiming& timing = defaultTiming());
bool stopServiceSynchronously(service_library::ServiceController& controller, std::chrono::seconds limit,
                              const ServiceControlTiming& timing = defaultTiming());
bool isServiceRunning(const std::string& name);
bool isServiceRegistered(const std::string& name);
/// The configured binary path with every double quote removed; empty after any failure.
std::string serviceExecutablePath(const std::string& name);
bool enableService(const std::string& name);
void setServiceDescription(const std::string& name, const std::string& description);
/// Grants the world SID start and query rights (neither stop nor delete) on the open service.
bool grantServicePermissions(const oslayer::ServiceHandle& service);
void installService(const std::string& name, const std::string& executableDirectory, const std::string& description,
                    const ServiceControlTiming& timing = defaultTiming());
void removeService(const std::string& name, std::chrono::seconds limit,
                   const ServiceControlTiming& timing = defaultTiming());

/// The rights the world SID gets on the installed service.
inline constexpr std::uint32_t worldServiceRights = oslayer::SERVICE_QUERY_CONFIG | oslayer::SERVICE_QUERY_STATUS |
                                                    0x0008 /* enumerate dependents */ | 0x0080 /* interrogate */ |
                                                    oslayer::SERVICE_START | oslayer::SERVICE_READ_CONTROL;

} // namespace system_service
} // namespace holvex::operating_system
