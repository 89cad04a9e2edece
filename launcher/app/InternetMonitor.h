#pragma once
// The launcher's one online status, made from the connectivity checker's two results: the API
// status, and whether the system knows a network connection. Without a network adapter the status
// stays offline whatever the API says; an adapter that appears gets an API check at once.

#include "foundation/time/Clock.h"
#include "launcher/games/GameIdentifiers.h"
#include "online/ApiStatus.h"
#include "online/InternetConnectivityChecker.h"

#include <QObject>

namespace orv::launcher_application {

class InternetMonitor : public QObject {
    Q_OBJECT

public:
    /// Builds the checker (first API check one attempt of 5 seconds, later ones every 15 seconds),
    /// connects its signals to the slots and starts it. The sender and the clock must outlive the
    /// monitor.
    explicit InternetMonitor(holvex::http::AuthenticatedRequestSender& sender,
                             const holvex::fundamentals::SimpleClock& clock = holvex::fundamentals::steadyClock());

    holvex::connectivity::InternetConnectivityChecker& connectivityChecker() noexcept { return connectivityChecker_; }
    bool networkAdapterPresent() const noexcept { return networkAdapterPresent_; }
    environment::OnlineStatus onlineStatus() const noexcept { return onlineStatus_; }

signals:
    void connectivityStatusChanged(orv::environment::OnlineStatus onlineStatus);

public slots:
    /// Throws std::logic_error "Unknown API status value: <n>." for a value outside the enumeration
    /// (with an adapter present), changing nothing.
    void onApiStatusChecked(holvex::connectivity::ApiStatus apiStatus);
    void onNetworkAdapterAvailabilityChecked(bool networkAdapterPresent);

private:
    void changeStatus(environment::OnlineStatus status);

    bool networkAdapterPresent_ = false;
    environment::OnlineStatus onlineStatus_ = environment::OnlineStatus::Unknown;
    holvex::connectivity::InternetConnectivityChecker connectivityChecker_;
};

} // namespace orv::launcher_application
