#include "launcher/app/InternetMonitor.h"

#include "logging/LogTemplate.h"

#include <fmt/format.h>

#include <stdexcept>

namespace orv::launcher_application {

namespace {

using holvex::connectivity::ApiStatus;
using environment::OnlineStatus;

constexpr std::chrono::seconds firstCheckTimeout{5};

/// The two enumerations are numbered apart: convert by meaning, never by number.
OnlineStatus toOnlineStatus(ApiStatus status)
{
    switch (status) {
    case ApiStatus::Unknown: return OnlineStatus::Unknown;
    case ApiStatus::Online: return OnlineStatus::Online;
    case ApiStatus::Offline: return OnlineStatus::Offline;
    }
    throw std::logic_error(fmt::format("Unknown API status value: {}.", static_cast<std::int32_t>(status)));
}

} // namespace

InternetMonitor::InternetMonitor(holvex::http::AuthenticatedRequestSender& sender,
                                 const holvex::fundamentals::SimpleClock& clock)
    : connectivityChecker_(sender, holvex::preferences::Intervals::Fixed,
                           holvex::fundamentals::Optional<std::chrono::seconds>(firstCheckTimeout), clock)
{
    qRegisterMetaType<OnlineStatus>("orv::environment::OnlineStatus");
    connect(&connectivityChecker_, &holvex::connectivity::InternetConnectivityChecker::apiStatusChecked, this,
            &InternetMonitor::onApiStatusChecked);
    connect(&connectivityChecker_,
            &holvex::connectivity::InternetConnectivityChecker::networkAdapterAvailabilityChecked, this,
            &InternetMonitor::onNetworkAdapterAvailabilityChecked);
    connectivityChecker_.start();
}

void InternetMonitor::onApiStatusChecked(ApiStatus apiStatus)
{
    if (networkAdapterPresent_) {
        const OnlineStatus mapped = toOnlineStatus(apiStatus);
        if (mapped == onlineStatus_) {
            holvex::logging::logTrace("Not changing online status as the API status has not changed, {}.", apiStatus);
            return;
        }
        holvex::logging::logInformation("The internet API status changed to '{}'.", apiStatus);
        changeStatus(mapped);
        return;
    }
    if (apiStatus == ApiStatus::Online) {
        holvex::logging::logWarning(
            "Received '{}' API status while no network adapter is available, will remain offline.", apiStatus);
    }
    if (onlineStatus_ == OnlineStatus::Offline) {
        return;
    }
    holvex::logging::logInformation("No network interface is present, forcing online status to be offline.");
    changeStatus(OnlineStatus::Offline);
}

void InternetMonitor::onNetworkAdapterAvailabilityChecked(bool networkAdapterPresent)
{
    if (networkAdapterPresent == networkAdapterPresent_) {
        return;
    }
    holvex::logging::logDebug("The network adapter interface present status has changed from '{}' to '{}'.",
                              networkAdapterPresent_, networkAdapterPresent);
    networkAdapterPresent_ = networkAdapterPresent;
    if (networkAdapterPresent_) {
        holvex::logging::logChannelDebug("OperationExecutor", "Force-scheduling operation '{}'.",
                                         connectivityChecker_.apiStatusCheck.name());
        connectivityChecker_.apiStatusCheck.schedule();
        return;
    }
    if (onlineStatus_ == OnlineStatus::Offline) {
        holvex::logging::logTrace("Not changing the network adapter interface as it has not changed and the API "
                                  "status is already offline.");
        return;
    }
    holvex::logging::logInformation("The network adapter interface is not present, switching to offline mode.");
    changeStatus(OnlineStatus::Offline);
}

void InternetMonitor::changeStatus(OnlineStatus status)
{
    onlineStatus_ = status;
    emit connectivityStatusChanged(status);
}

} // namespace orv::launcher_application
