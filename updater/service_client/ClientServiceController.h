#pragma once
// The controller of the privileged client service.
#include "updater/service_client/ServiceControlTiming.h"
#include "updater/protocol/ServiceController.h"
#include <memory>
#include <string>

namespace holvex::service_message_interchange {

inline constexpr const char* clientServiceName = "HolvexClientService";
inline constexpr const char* clientServiceDescription = "QUV Holvex component for handling privileged tasks.";

namespace internals {

/// Runs the service-control functions; turns each of their errors into a log line and a failure.
class ClientServiceControllerServiceImpl {
public:
    ClientServiceControllerServiceImpl(std::string name, std::string description,
                                       operating_system::ServiceControlTiming timing);
    virtual ~ClientServiceControllerServiceImpl() = default;
    virtual bool start();
    virtual void stop();
    virtual bool isRunning();
    virtual bool install(const std::string& executableDirectory);
    virtual bool isRegistered();
    virtual bool remove();

    const std::string& name() const noexcept { return name_; }
    const operating_system::ServiceControlTiming& timing() const noexcept { return timing_; }

private:
    std::string name_;
    std::string description_;
    operating_system::ServiceControlTiming timing_;
};

} // namespace internals

class ClientServiceController : public service_library::ServiceController {
public:
    /// An empty name stands for the client service, an empty description for its default one.
    ClientServiceController(const std::string& name, const std::string& description,
                            operating_system::ServiceControlTiming timing = {});
    bool start() override;
    void stop() override;
    bool isRunning() override;
    bool install(const std::string& executableDirectory) override;
    bool isRegistered() override;
    /// Stops a running service first (20 seconds at most); false when it keeps running.
    bool remove() override;
    std::string name() const override;

private:
    std::unique_ptr<internals::ClientServiceControllerServiceImpl> impl_;
};

} // namespace holvex::service_message_interchange
