// The internet monitor's state table, driven through its slots, and its wiring to the checker it
// owns: the seeded connected state and a service that cannot be reached.

#include "launcher/app/InternetMonitor.h"

#include "logging/LoggingState.h"
#include "oslayer/network/Network.h"
#include "oslayer/seeds/NetworkSeeds.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using holvex::connectivity::ApiStatus;
using orv::environment::OnlineStatus;
using orv::launcher_application::InternetMonitor;
using namespace std::chrono_literals;

/// Answers every request at once with a connection failure, or, when silent, never.
class UnreachableSender : public holvex::http::AuthenticatedRequestSender {
public:
    void sendRequest(const holvex::http::HttpRequest& request,
                     std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        ++sent;
        if (!silent) {
            listener->onError(request, holvex::http::ResponseListener::ErrorType::HostNotFound, {});
        }
    }
    void sendRequestAfter(Duration, const holvex::http::HttpRequest& request,
                          std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        sendRequest(request, std::move(listener));
    }
    void sendRequestAt(TimePoint, const holvex::http::HttpRequest& request,
                       std::shared_ptr<holvex::http::ResponseListener> listener) override
    {
        sendRequest(request, std::move(listener));
    }
    void shutdown() override {}
    void addDefaultHeadersProvider(holvex::http::DefaultHeadersProvider) override {}
    bool isAuthenticated() const override { return false; }
    bool isAccessTokenValid() const override { return false; }
    std::string refreshToken() const override { return {}; }
    std::string accessToken() const override { return {}; }
    holvex::http::TokenState tokenState() const override { return holvex::http::TokenState::NotAvailable; }
    holvex::fundamentals::UserIdType userId() const override { return 0; }
    holvex::fundamentals::Optional<std::string> sessionId() const override { return {}; }

    std::atomic<int> sent{0};
    bool silent = false;
};

std::vector<OnlineStatus> emitted(const QSignalSpy& spy)
{
    std::vector<OnlineStatus> statuses;
    for (const QList<QVariant>& arguments : spy) {
        statuses.push_back(arguments.at(0).value<OnlineStatus>());
    }
    return statuses;
}

struct InternetMonitorTest : ::testing::Test {
    void SetUp() override { holvex::logging::loggingState().channels = {{8, "OperationExecutor"}}; }
    void TearDown() override { holvex::logging::loggingState() = holvex::logging::LoggingState{}; }

    std::vector<std::string> logged()
    {
        std::vector<std::string> lines = testing_support::levelTaggedLines(capture);
        capture.clear();
        return lines;
    }

    testing_support::TemporaryMachineRoot machine;
    testing_support::LogCapture capture;
    UnreachableSender sender;
    testing_support::ManualClock clock;
};

TEST_F(InternetMonitorTest, TheStatusFollowsTheApiOnlyWhileAnAdapterIsPresent)
{
    // The forced check waits for an answer until the monitor goes, so it logs nothing meanwhile.
    sender.silent = true;
    InternetMonitor monitor(sender, clock);
    QSignalSpy spy(&monitor, &InternetMonitor::connectivityStatusChanged);
    logged();
    const std::string onlineWithoutAdapter =
        "W: Received 'Online' API status while no network adapter is available, will remain offline.";

    // An API result before any adapter result: held offline.
    monitor.onApiStatusChecked(ApiStatus::Online);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            onlineWithoutAdapter,
                            "I: No network interface is present, forcing online status to be offline."}));
    monitor.onApiStatusChecked(ApiStatus::Online);
    EXPECT_EQ(logged(), std::vector<std::string>{onlineWithoutAdapter});
    EXPECT_EQ(emitted(spy), std::vector<OnlineStatus>{OnlineStatus::Offline});

    // An adapter appears: the API check is submitted at once and the status waits for it.
    EXPECT_FALSE(monitor.connectivityChecker().apiStatusCheck.pendingOperationId().hasValue());
    monitor.onNetworkAdapterAvailabilityChecked(true);
    // The check's own first line comes from its thread, before or after these.
    std::vector<std::string> appeared = logged();
    appeared.erase(std::remove(appeared.begin(), appeared.end(), "T: Checking API status only once."), appeared.end());
    ASSERT_EQ(appeared.size(), 3u) << ::testing::PrintToString(appeared);
    EXPECT_EQ(appeared[0], "D: The network adapter interface present status has changed from 'false' to 'true'.");
    EXPECT_EQ(appeared[1], "D: Force-scheduling operation 'API status check'.");
    EXPECT_EQ(appeared[2].rfind("D: The executor 'Internet Connectivity Checker' is immediately starting operation "
                                "'API status check' (", 0), 0u) << appeared[2];
    ASSERT_TRUE(monitor.connectivityChecker().apiStatusCheck.pendingOperationId().hasValue());
    EXPECT_TRUE(monitor.connectivityChecker().executor().isScheduled(
        monitor.connectivityChecker().apiStatusCheck.pendingOperationId().value()));
    // Once its request is out, the check logs nothing more until it is aborted.
    ASSERT_TRUE(testing_support::waitUntil([&] { return sender.sent.load() != 0; })) << "the API check sent no request";
    ASSERT_EQ(sender.sent.load(), 1);
    logged();
    monitor.onNetworkAdapterAvailabilityChecked(true);
    EXPECT_EQ(logged(), std::vector<std::string>{});
    EXPECT_EQ(spy.count(), 1);

    monitor.onApiStatusChecked(ApiStatus::Online);
    EXPECT_EQ(logged(), std::vector<std::string>{"I: The internet API status changed to 'Online'."});
    monitor.onApiStatusChecked(ApiStatus::Online);
    EXPECT_EQ(logged(),
              std::vector<std::string>{"T: Not changing online status as the API status has not changed, Online."});
    monitor.onApiStatusChecked(ApiStatus::Unknown);
    logged();

    // The numbers of the two enumerations differ: a value outside the API's table is refused.
    EXPECT_THROW(
        {
            try {
                monitor.onApiStatusChecked(static_cast<ApiStatus>(3));
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), "Unknown API status value: 3.");
                throw;
            }
        },
        std::logic_error);
    EXPECT_EQ(monitor.onlineStatus(), OnlineStatus::Unknown);

    // The adapter goes: offline at once, without an API check.
    monitor.onNetworkAdapterAvailabilityChecked(false);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "D: The network adapter interface present status has changed from 'true' to 'false'.",
                            "I: The network adapter interface is not present, switching to offline mode."}));
    monitor.onNetworkAdapterAvailabilityChecked(true);
    logged();
    monitor.onNetworkAdapterAvailabilityChecked(false);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "D: The network adapter interface present status has changed from 'true' to 'false'.",
                            "T: Not changing the network adapter interface as it has not changed and the API status "
                            "is already offline."}));
    EXPECT_EQ(emitted(spy), (std::vector<OnlineStatus>{OnlineStatus::Offline, OnlineStatus::Online,
                                                       OnlineStatus::Unknown, OnlineStatus::Offline}));
}

TEST_F(InternetMonitorTest, TheCheckersResultsReachTheSlotsWhenItsExecutorIsPumped)
{
    oslayer::seedConnectedState(oslayer::ConnectedStateSeed{true, 0x02, 0});
    InternetMonitor monitor(sender, clock);
    QSignalSpy spy(&monitor, &InternetMonitor::connectivityStatusChanged);
    holvex::connectivity::InternetConnectivityChecker& checker = monitor.connectivityChecker();

    // Started by the monitor: the API check falls due after its fixed period of 15 seconds.
    clock.advance(5s);
    EXPECT_TRUE(checker.connectivityCheck.scheduleIfDue().hasValue());
    EXPECT_FALSE(checker.apiStatusCheck.scheduleIfDue().hasValue());
    ASSERT_TRUE(testing_support::pumpUntil(checker.executor(), [&] { return spy.count() != 0; }))
        << "the monitor announced no status";
    // The adapter result forced an API check, which the unreachable service answered with offline.
    EXPECT_TRUE(monitor.networkAdapterPresent());
    EXPECT_EQ(emitted(spy), std::vector<OnlineStatus>{OnlineStatus::Offline});
    EXPECT_EQ(sender.sent.load(), 1);
}

} // namespace
