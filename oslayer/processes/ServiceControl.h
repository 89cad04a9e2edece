#pragma once
// The service control manager: a persisted table of services (binary path, start type, state,
// process, description, access list), kept as the seed document "services" under the machine root
// and shared between processes. A start really runs the service's binary path, a Windows command
// line split by Windows' rules, as LocalSystem (oslayer/security/Security.h); the service counts as running
// while that process lives.
//
// Windows semantics: every call answers success or failure with the thread's last error set
// (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND
// ...). An administrator (an elevated caller) holds every right; anyone else holds the rights the
// service's access list grants to the world SID (S-1-1-0). A deleted service that still runs stays
// "marked for delete" until its process ends.
#include "oslayer/WinError.h"
#include <cstdint>
#include <string>
#include <vector>

namespace oslayer {

inline constexpr ErrorCode ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr ErrorCode ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr ErrorCode ERROR_SERVICE_DISABLED = 1058;
inline constexpr ErrorCode ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr ErrorCode ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr ErrorCode ERROR_SERVICE_EXISTS = 1073;

// Access rights of services and of the manager.
inline constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t SERVICE_START = 0x0010;
inline constexpr std::uint32_t SERVICE_STOP = 0x0020;
inline constexpr std::uint32_t SERVICE_DELETE = 0x00010000; // DELETE
inline constexpr std::uint32_t SERVICE_READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t SERVICE_WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0x000F01FF;
inline constexpr std::uint32_t SERVICE_GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t SERVICE_GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0x000F003F;

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr const char* worldSid = "S-1-1-0";

/// One entry of a service's access list: the rights granted to a SID.
struct ServiceAccessEntry {
    std::string sid;
    std::uint32_t rights = 0;
};

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string binaryPath; ///< a Windows command line
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t startType = SERVICE_DEMAND_START;
    std::string description;
};

struct ServiceStatus {
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t processId = 0;
};

/// An open service: its name and the rights granted when it was opened.
struct ServiceHandle {
    std::string name;
    std::uint32_t grantedAccess = 0;
    bool valid() const noexcept { return !name.empty(); }
};

/// OpenSCManager: whether the caller may use the manager with that access (anyone may connect; other
/// rights need an administrator).
bool openScManager(std::uint32_t desiredAccess) noexcept;
/// OpenServiceW.
bool openService(const std::string& name, std::uint32_t desiredAccess, ServiceHandle& handle) noexcept;
/// CreateServiceW with the default access list (administrators and LocalSystem: everything; the
/// world: nothing). Needs an administrator.
bool createService(const ServiceConfig& config, std::uint32_t desiredAccess, ServiceHandle& handle) noexcept;
/// StartServiceW: runs the binary path. Fails with ERROR_FILE_NOT_FOUND when its program file is
/// missing, without starting anything.
bool startService(const ServiceHandle& handle) noexcept;
/// ControlService(SERVICE_CONTROL_STOP): ends the service's process (SIGTERM); the state is
/// SERVICE_STOP_PENDING until it is gone.
bool controlServiceStop(const ServiceHandle& handle, ServiceStatus& status) noexcept;
bool queryServiceStatus(const ServiceHandle& handle, ServiceStatus& status) noexcept;
bool queryServiceConfig(const ServiceHandle& handle, ServiceConfig& config) noexcept;
/// ChangeServiceConfigW for the start type alone.
bool changeServiceStartType(const ServiceHandle& handle, std::uint32_t startType) noexcept;
/// ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION).
bool changeServiceDescription(const ServiceHandle& handle, const std::string& description) noexcept;
/// QueryServiceObjectSecurity / SetServiceObjectSecurity for the access list (READ_CONTROL /
/// WRITE_DAC).
bool queryServiceAccessList(const ServiceHandle& handle, std::vector<ServiceAccessEntry>& entries) noexcept;
bool setServiceAccessList(const ServiceHandle& handle, const std::vector<ServiceAccessEntry>& entries) noexcept;
/// DeleteService: removes a stopped service at once; a running one is marked for delete and goes
/// when its process ends. Deleting a marked service fails with ERROR_SERVICE_MARKED_FOR_DELETE.
bool deleteService(const ServiceHandle& handle) noexcept;

} // namespace oslayer
