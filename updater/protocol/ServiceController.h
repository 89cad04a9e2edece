#pragma once
// The controller of one system service: start, stop, query, install and remove it. The service
// client and the communication-service connection both start their services through it.
#include <string>

namespace holvex::service_library {

class ServiceController {
public:
    virtual ~ServiceController() = default;
    /// Whether the service runs or was asked to start.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    /// Installs the service from the executable in the folder (empty: the running program's folder).
    virtual bool install(const std::string& executableDirectory) = 0;
    virtual bool isRegistered() = 0;
    virtual bool remove() = 0;
    virtual std::string name() const = 0;
};

} // namespace holvex::service_library
