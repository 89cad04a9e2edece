/*
 * Runs two periodic checks on one executor and turns each outcome into a Qt signal. The bodies do
 * the blocking work on a worker thread, while the handlers beside them emit on the thread that
 * pumps the executor. Both sides share the first-check timeout under firstCheckMutex_: while it is
 * set, an API status check makes a single attempt. An exception that reaches an error handler
 * still ends in a signal, as Offline or as an unavailable adapter.
 */
#include "online/InternetConnectivityChecker.h"

#include "logging/LogTemplate.h"
#include "online/NetworkAdapter.h"
#include "environment/ConfigurationProvider.h"

namespace holvex::connectivity {

namespace {

constexpr std::chrono::milliseconds connectivityPeriod{5000};
constexpr std::chrono::seconds laterCheckTimeout{15};

} // namespace

InternetConnectivityChecker::InternetConnectivityChecker(http::AuthenticatedRequestSender& sender,
                                                         preferences::Intervals interval,
                                                         fundamentals::Optional<std::chrono::seconds> firstCheckTimeout,
                                                         const fundamentals::SimpleClock& clock, QObject* parent)
    : QObject(parent), sender_(sender), executor_("Internet Connectivity Checker", 2), clock_(clock),
      apiStatusCheck(
          executor_, clock_, "API status check",
          [this](const fundamentals::AbortSignal& abortSignal) { return checkApiStatus(abortSignal); },
          [this](ApiStatus&& status) {
              // Cleared before the signal, so a check that a directly connected slot schedules
              // already gets the five attempts.
              clearFirstCheckTimeout();
              emit apiStatusChecked(status);
          },
          [this](const std::exception& error) {
              // checkApiStatus turns a std::exception from the fetch into Offline itself; this
              // handler gets only what is thrown outside that try block.
              logging::logError("Unexpected error during API status check: {}", logging::outsideText(error.what()));
              clearFirstCheckTimeout();
              emit apiStatusChecked(ApiStatus::Offline);
          }),
      connectivityCheck(
          executor_, connectivityPeriod, clock_, "Connectivity check",
          [](const fundamentals::AbortSignal&) { return isNetworkAdapterAvailable(); },
          [this](bool&& available) { emit networkAdapterAvailabilityChecked(available); },
          [this](const std::exception& error) {
              logging::logError("Unexpected error during connectivity check: {}", logging::outsideText(error.what()));
              emit networkAdapterAvailabilityChecked(false);
          }),
      interval_(interval), firstCheckTimeout_(firstCheckTimeout)
{
}

InternetConnectivityChecker::~InternetConnectivityChecker()
{
    // The bodies use this object's members: they must have ended before any member goes.
    executor_.shutdown();
}

void InternetConnectivityChecker::start()
{
    apiStatusCheck.start(configuration::ConfigurationProvider::intervalMilliseconds(interval_));
    connectivityCheck.start(connectivityPeriod);
}

ApiStatus InternetConnectivityChecker::checkApiStatus(const fundamentals::AbortSignal& abortSignal)
{
    fundamentals::Optional<std::chrono::seconds> firstCheckTimeout;
    {
        // Copied under the lock and used after it, so the mutex is not held during a fetch that
        // may take many seconds.
        const std::lock_guard<std::mutex> lock(firstCheckMutex_);
        firstCheckTimeout = firstCheckTimeout_;
    }
    const bool onlyOnce = firstCheckTimeout.hasValue();
    // With a first-check timeout of 3 seconds this gives one attempt of 3 seconds; once a handler
    // has cleared it, five attempts of 15.
    const std::chrono::seconds timeout = onlyOnce ? firstCheckTimeout.value() : laterCheckTimeout;
    logging::logTrace("Checking API status {}.", onlyOnce ? "only once" : "with a few attempts");
    try {
        const fundamentals::Optional<ApiStatus> status =
            fetchApiStatus(sender_, abortSignal, onlyOnce ? oneAttempt : fiveAttempts, timeout.count(), clock_);
        if (status.hasValue()) {
            logging::logTrace("Successfully checked API status: {}", status.value());
            return status.value();
        }
        // A fetch without a status is not an exception, yet it falls through to the same Offline
        // result as one.
        logging::logWarning("Failed to check API status. Assuming it's offline.");
    } catch (const std::exception& error) {
        logging::logError("Failed to check API status (assuming it's offline). {}", logging::outsideText(error.what()));
    }
    return ApiStatus::Offline;
}

void InternetConnectivityChecker::clearFirstCheckTimeout()
{
    const std::lock_guard<std::mutex> lock(firstCheckMutex_);
    firstCheckTimeout_.reset();
}

} // namespace holvex::connectivity
