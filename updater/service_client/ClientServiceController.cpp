/*
 * Controls one operating-system service by name: starts, stops, installs, removes and queries it.
 * The outer class passes its calls to an implementation object that holds the name, description
 * and timing and calls the system service functions. An OperatingSystemError raised by a start,
 * stop, install or removal is caught there and logged, and becomes false where the method returns
 * a value; the two queries have no catch of their own. Removal is the one operation with an order:
 * a running service has to stop before it is deleted.
 */
#include "updater/service_client/ClientServiceController.h"

#include "logging/LogTemplate.h"
#include "updater/service_client/SystemService.h"

namespace holvex::service_message_interchange {

namespace system_service = operating_system::system_service;
using operating_system::OperatingSystemError;

namespace internals {

ClientServiceControllerServiceImpl::ClientServiceControllerServiceImpl(std::string name, std::string description,
                                                                       operating_system::ServiceControlTiming timing)
    : name_(std::move(name)), description_(std::move(description)), timing_(std::move(timing))
{
}

// True means only that startService() raised no OperatingSystemError; whether the service is up by
// then is for isRunning() to tell.
bool ClientServiceControllerServiceImpl::start()
{
    logging::logInformation("Starting service '{}' asynchronously.", name_);
    try {
        system_service::startService(name_);
        return true;
    } catch (const OperatingSystemError& error) {
        logging::logError("Failed to start service '{}' asynchronously. {}", name_, error.message());
        return false;
    }
}

// Returns nothing, so a refused stop shows only in the log; a caller that must know the outcome
// has to ask isRunning().
void ClientServiceControllerServiceImpl::stop()
{
    logging::logInformation("Stopping service '{}' asynchronously.", name_);
    try {
        system_service::requestServiceStop(name_);
    } catch (const OperatingSystemError& error) {
        logging::logError("Failed to stop service '{}' asynchronously. {}", name_, error.message());
    }
}

bool ClientServiceControllerServiceImpl::isRunning()
{
    return system_service::isServiceRunning(name_);
}

bool ClientServiceControllerServiceImpl::install(const std::string& executableDirectory)
{
    try {
        system_service::installService(name_, executableDirectory, description_, timing_);
        return true;
    } catch (const OperatingSystemError& error) {
        logging::logError("Failed to install service '{}'. {}", name_, error.message());
        return false;
    }
}

bool ClientServiceControllerServiceImpl::isRegistered()
{
    return system_service::isServiceRegistered(name_);
}

bool ClientServiceControllerServiceImpl::remove()
{
    try {
        system_service::removeService(name_, system_service::waitLimit, timing_);
        return true;
    } catch (const OperatingSystemError& error) {
        logging::logError("Failed to delete service '{}'. {}", name_, error.message());
        return false;
    }
}

} // namespace internals

// The defaults are filled in before impl_ is built, so name() and the log lines give the real
// service name even when the caller passed an empty one.
ClientServiceController::ClientServiceController(const std::string& name, const std::string& description,
                                                 operating_system::ServiceControlTiming timing)
    : impl_(std::make_unique<internals::ClientServiceControllerServiceImpl>(
          name.empty() ? clientServiceName : name, description.empty() ? clientServiceDescription : description,
          std::move(timing)))
{
}

bool ClientServiceController::start()
{
    return impl_->start();
}

void ClientServiceController::stop()
{
    impl_->stop();
}

bool ClientServiceController::isRunning()
{
    return impl_->isRunning();
}

bool ClientServiceController::install(const std::string& executableDirectory)
{
    return impl_->install(executableDirectory);
}

bool ClientServiceController::isRegistered()
{
    return impl_->isRegistered();
}

bool ClientServiceController::remove()
{
    // A service that is not running skips the wait. When the stop fails, the method returns before
    // impl_->remove(), so the registration is left untouched.
    if (isRunning() && !system_service::stopServiceSynchronously(*this, system_service::waitLimit, impl_->timing())) {
        logging::logError("Failed to stop running service, {}, during a delete operation.", impl_->name());
        return false;
    }
    return impl_->remove();
}

std::string ClientServiceController::name() const
{
    return impl_->name();
}

} // namespace holvex::service_message_interchange
