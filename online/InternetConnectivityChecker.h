#pragma once
// Whether the backend is reachable and whether the machine has a network connection at all: two
// periodic checks on an executor of their own, which the owner drives from its main-thread tick.
//
// The "API status check" fetches the API-status document (applying it as the remote
// configuration); the first one after construction may be a single short attempt, every later one
// makes five attempts of 15 seconds. The "Connectivity check" asks the system's connected state
// every 5000 ms. Handlers, and so both signals, run on the thread that pumps the executor.

#include "foundation/time/Clock.h"
#include "foundation/OperationExecutor.h"
#include "foundation/Optional.h"
#include "foundation/time/PeriodicOperation.h"
#include "online/ApiStatus.h"
#include "online/AuthenticatedRequestSender.h"
#include "environment/Intervals.h"

#include <QObject>

#include <chrono>
#include <mutex>

namespace holvex::connectivity {

class InternetConnectivityChecker : public QObject {
    Q_OBJECT

public:
    /// The connectivity check is started (due 5000 ms from now); the API status check is not, until
    /// start. With a first-check timeout, the first API status check makes one attempt of that many
    /// seconds. The sender and the clock must outlive the checker.
    InternetConnectivityChecker(http::AuthenticatedRequestSender& sender, preferences::Intervals interval,
                                fundamentals::Optional<std::chrono::seconds> firstCheckTimeout,
                                const fundamentals::SimpleClock& clock = fundamentals::steadyClock(),
                                QObject* parent = nullptr);
    /// Shuts the executor down first: running checks are aborted and waited for, queued ones dropped.
    ~InternetConnectivityChecker() override;

    /// Restarts both countdowns from now (the API status one with the interval's length as the
    /// remote configuration gives it) and forgets pending runs.
    void start();

    scheduling::OperationExecutor& executor() noexcept { return executor_; }

signals:
    void apiStatusChecked(holvex::connectivity::ApiStatus newStatus);
    void networkAdapterAvailabilityChecked(bool newAvailable);

private:
    ApiStatus checkApiStatus(const fundamentals::AbortSignal& abortSignal);
    void clearFirstCheckTimeout();

    http::AuthenticatedRequestSender& sender_;
    scheduling::OperationExecutor executor_;
    const fundamentals::SimpleClock& clock_;

public:
    /// The owner calls scheduleIfDue on both every tick, and schedule on this one to force a check.
    scheduling::PeriodicOperation<ApiStatus> apiStatusCheck;
    scheduling::PeriodicOperation<bool> connectivityCheck;

private:
    const preferences::Intervals interval_;
    // Read by a check's body on its worker thread and cleared by the handler on the pumping thread.
    mutable std::mutex firstCheckMutex_;
    fundamentals::Optional<std::chrono::seconds> firstCheckTimeout_;
};

} // namespace holvex::connectivity
