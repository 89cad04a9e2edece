// online/BandwidthLimiter.h and DownloadSpeedCalculator.h: the bandwidth limit and download speed.

#include "online/BandwidthLimiter.h"
#include "online/DownloadSpeedCalculator.h"
#include "online/HttpSessionPool.h"

#include "connection/TlsClientContext.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using holvex::http::BytesPerSecond;
using holvex::http::DownloadSpeedCalculator;
using holvex::http::internals::BandwidthLimiter;
using holvex::http::internals::HttpSessionPool;
using holvex::http::internals::SessionPoolSettings;
using testing_support::LogCapture;

/// A read that reports the budget it was given and reads `returned` bytes (the whole budget by
/// default).
struct FakeRead {
    std::vector<std::int64_t> budgets;
    std::int64_t returned = -1;

    BandwidthLimiter::Read operator()()
    {
        return [this](std::int64_t budget) {
            budgets.push_back(budget);
            return returned < 0 ? budget : returned;
        };
    }
};

TEST(BandwidthLimiter, ChangesOfTheLimitAndTheirLines)
{
    LogCapture capture;
    BandwidthLimiter limiter(0);
    EXPECT_FALSE(limiter.enabled());
    const struct {
        std::uint64_t limit;
        bool enabled;
        std::uint64_t perSlice;
        std::uint64_t allowance;
        std::vector<std::string> lines;
    } table[] = {
        {1000000, true, 5000, 50000, {"I: Bandwidth limit enabled and changed to 5000 per slice, was 0"}},
        {1000000, true, 5000, 50000, {}},
        {199, false, 5000, 49993, {"I: Bandwidth limit switched off, last value 5000 per slice"}},
        {0, false, 5000, 49993, {}},
        {1000000, true, 5000, 50000, {"I: Bandwidth limit enabled and limit per slice is the same as last time 5000"}},
        {2000199, true, 10000, 100000, {"I: Bandwidth limit changed to 10000 per slice, was 5000"}},
        {150, false, 10000, 99993, {"I: Bandwidth limit switched off, last value 10000 per slice"}},
        {400, true, 2, 20, {"I: Bandwidth limit enabled and changed to 2 per slice, was 10000"}},
    };
    FakeRead read;
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.limit);
        limiter.throttledRead(7, read());
        limiter.slice(0); // charges the allowance, which a new limit fills again
        capture.clear();
        limiter.setLimit(entry.limit);
        EXPECT_EQ(limiter.enabled(), entry.enabled);
        EXPECT_EQ(limiter.perSliceLimit(), entry.perSlice);
        EXPECT_EQ(limiter.allowance(), entry.allowance);
        EXPECT_EQ(testing_support::levelTaggedLines(capture), entry.lines);
    }
    // A limit below one byte per slice at construction is no limit.
    EXPECT_FALSE(BandwidthLimiter(199).enabled());
    EXPECT_EQ(BandwidthLimiter(200).allowance(), 10u);
}

TEST(BandwidthLimiter, ReadsTakeTheirBudgetAndChargeWhatTheyRead)
{
    BandwidthLimiter limiter(200000); // 1000 bytes a slice, 10000 in a full allowance
    FakeRead read;
    EXPECT_EQ(limiter.throttledRead(4096, read()), 4096);
    read.returned = 100; // a short read gives the rest of its budget back
    EXPECT_EQ(limiter.throttledRead(20000, read()), 100);
    EXPECT_EQ(read.budgets, (std::vector<std::int64_t>{4096, 5904}));
    EXPECT_EQ(limiter.consumed(), 4196u);

    // Full allowance: only charged. Below full: refilled by one slice, more after skipped ones.
    EXPECT_EQ(limiter.slice(0), 4196u);
    EXPECT_EQ(limiter.allowance(), 5804u);
    EXPECT_EQ(limiter.consumed(), 0u);
    EXPECT_EQ(limiter.slice(2), 0u);
    EXPECT_EQ(limiter.allowance(), 8804u);
    read.returned = -1;
    limiter.throttledRead(100000, read());
    EXPECT_EQ(read.budgets.back(), 8804);
    limiter.slice(0);
    EXPECT_EQ(limiter.allowance(), 1000u);

    // Without a limit every read takes its whole length, and is still counted.
    limiter.setLimit(0);
    EXPECT_EQ(limiter.throttledRead(123456, read()), 123456);
    EXPECT_EQ(limiter.slice(0), 123456u);
    EXPECT_EQ(limiter.allowance(), 1000u);
}

TEST(BandwidthLimiter, TheLargestLimitAndALongStallSaturateTheAllowance)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    BandwidthLimiter limiter(most);
    EXPECT_EQ(limiter.allowance(), most / 200 * 10);
    FakeRead read;
    limiter.throttledRead(1, read());
    limiter.slice(0);
    limiter.slice(std::numeric_limits<long>::max());
    EXPECT_EQ(limiter.allowance(), most);
    limiter.throttledRead(std::numeric_limits<std::int64_t>::max(), read());
    EXPECT_EQ(read.budgets.back(), std::numeric_limits<std::int64_t>::max());
}

TEST(BandwidthLimiter, AnOverdraftIsChargedWhatWasReadAndRefillsTheAllowance)
{
    BandwidthLimiter limiter(2000000); // 10000 a slice
    FakeRead read;
    limiter.throttledRead(50000, read());
    limiter.setLimit(200000); // the allowance is now below what was taken
    ASSERT_EQ(limiter.allowance(), 10000u);
    read.returned = 96;
    EXPECT_EQ(limiter.throttledRead(4096, read()), 96);
    EXPECT_EQ(read.budgets.back(), 4096);
    EXPECT_EQ(limiter.consumed(), 50096u); // the bytes read, with no wrap-around
    EXPECT_EQ(limiter.slice(0), 50096u);
    EXPECT_EQ(limiter.allowance(), 10000u);
    read.returned = -1;
    limiter.throttledRead(20000, read());
    EXPECT_EQ(read.budgets.back(), 10000);
}

/// A read of 5000 bytes on a thread of its own; `budget` becomes what it was granted.
class BackgroundRead {
public:
    explicit BackgroundRead(BandwidthLimiter& limiter)
        : limiter_(limiter), thread_([this] {
              limiter_.throttledRead(5000, [this](std::int64_t granted) {
                  granted_.set_value(granted);
                  return granted;
              });
          })
    {
    }
    /// Switches the limit off, which releases a read still waiting.
    ~BackgroundRead()
    {
        limiter_.setLimit(0);
        thread_.join();
    }

    bool granted(std::chrono::milliseconds within) const
    {
        return budget_.wait_for(within) == std::future_status::ready;
    }
    std::int64_t budget() { return budget_.get(); }

private:
    BandwidthLimiter& limiter_;
    std::promise<std::int64_t> granted_;
    std::future<std::int64_t> budget_ = granted_.get_future();
    std::thread thread_;
};

TEST(BandwidthLimiter, AReadWithoutBudgetWaitsForASliceOrForTheLimitToGoOff)
{
    BandwidthLimiter limiter(200000);
    FakeRead drain;
    limiter.throttledRead(10000, drain());
    {
        BackgroundRead waiting(limiter);
        EXPECT_FALSE(waiting.granted(std::chrono::milliseconds(50)));
        limiter.slice(0); // a full allowance is charged, not refilled: still nothing to take
        EXPECT_FALSE(waiting.granted(std::chrono::milliseconds(50)));
        limiter.slice(0);
        ASSERT_TRUE(waiting.granted(std::chrono::seconds(5)));
        EXPECT_EQ(waiting.budget(), 1000);
    }
    limiter.setLimit(200000);
    limiter.throttledRead(100000, drain());
    BackgroundRead released(limiter);
    EXPECT_FALSE(released.granted(std::chrono::milliseconds(50)));
    limiter.setLimit(199);
    ASSERT_TRUE(released.granted(std::chrono::seconds(5)));
    EXPECT_EQ(released.budget(), 5000);
}

TEST(DownloadSpeedCalculator, AveragesTheLastThreePeriodsAndReportsChangesOnly)
{
    auto calculator = std::make_unique<DownloadSpeedCalculator>(std::chrono::hours(1));
    QSignalSpy spy(calculator.get(), &DownloadSpeedCalculator::downloadSpeedUpdate);
    calculator->computeSpeed(); // [0]: 0 is not news while the last speed is 0
    calculator->addSample(100000);
    calculator->addSample(200000);
    calculator->addSample(0);
    calculator->computeSpeed(); // [0, 300000]
    calculator->addSample(300000);
    calculator->computeSpeed(); // [0, 300000, 300000]
    calculator->computeSpeed(); // [300000, 300000, 0]: unchanged
    calculator->addSample(3);
    calculator->computeSpeed(); // [300000, 0, 3]
    calculator->computeSpeed(); // [0, 3, 0]
    calculator->computeSpeed(); // [3, 0, 0]: unchanged
    calculator->computeSpeed(); // [0, 0, 0]
    calculator->computeSpeed(); // unchanged
    calculator.reset();
    std::vector<BytesPerSecond> reported;
    for (const auto& arguments : spy) {
        reported.push_back(arguments.at(0).value<BytesPerSecond>());
    }
    EXPECT_EQ(reported, (std::vector<BytesPerSecond>{150000, 200000, 100001, 1, 0, 0}));
}

/// Records the speeds a pool reports, from whichever thread reports them.
struct SpeedLog {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, BytesPerSecond>> speeds;

    void connect(HttpSessionPool& pool)
    {
        QObject::connect(&pool, &HttpSessionPool::downloadSpeedUpdate, [this](BytesPerSecond speed) {
            std::lock_guard<std::mutex> lock(mutex);
            speeds.emplace_back(std::chrono::steady_clock::now(), speed);
        });
    }
    std::vector<BytesPerSecond> values()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<BytesPerSecond> result;
        for (const auto& entry : speeds) {
            result.push_back(entry.second);
        }
        return result;
    }
};

TEST(HttpSessionPoolBusy, BusyTwiceMeasuresOnceAndIdleReportsZero)
{
    SpeedLog log; // outlives the pool, which reports a last 0 as it goes
    HttpSessionPool pool(0);
    log.connect(pool);
    pool.setBusy(true);
    pool.setBusy(true);
    pool.setBusy(false);
    pool.setBusy(false);
    EXPECT_EQ(log.values(), (std::vector<BytesPerSecond>{0}));
}

/// A download request to the server.
holvex::http::HttpRequest downloadRequest(const testing_support::HttpsTestServer& server)
{
    holvex::http::HttpRequest request(holvex::http::AuthorisationKind::None, holvex::http::RequestPriority::Download);
    request.scheme = holvex::http::ServiceEndpoint::Scheme::Https;
    request.host = server.host();
    request.port = server.port();
    request.reuseSession = true;
    request.sessionKind = 2;
    return request;
}

/// GETs "/big" over a download session of the pool and returns the body.
std::string download(HttpSessionPool& pool, const testing_support::HttpsTestServer& server)
{
    auto pooled = pool.getSession(downloadRequest(server));
    if (!pooled) {
        throw std::runtime_error("no session");
    }
    auto& session = pooled->session();
    session.setTimeout(Poco::Timespan(10, 0));
    pooled->connect(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/big", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(get);
    Poco::Net::HTTPResponse response;
    std::istream& stream = session.receiveResponse(response);
    std::string received;
    std::vector<char> buffer(65536);
    while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0) {
        received.append(buffer.data(), static_cast<std::size_t>(stream.gcount()));
    }
    return received;
}

SessionPoolSettings verifying(const testing_support::HttpsTestServer& server)
{
    SessionPoolSettings settings;
    settings.tlsContext = holvex::http::createClientContext(server.trustStorePath());
    return settings;
}

TEST(HttpSessionPoolBusy, ALimitedDownloadGoesOnWhileThePoolIsNotBusy)
{
    testing_support::HttpsTestServer server;
    const std::string body(40000, 'y');
    server.setDefaultResponse({200, "", {}, body});
    HttpSessionPool pool(200000, verifying(server));
    const auto start = std::chrono::steady_clock::now();
    auto received = std::async(std::launch::async, [&] { return download(pool, server); });
    if (received.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        pool.setBandwidthLimit(0); // releases the stuck read
        ADD_FAILURE() << "the download stalled";
    }
    EXPECT_EQ(received.get(), body);
    // Beyond the first 50 ms of data and what came with the headers, the limit held the pace.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

TEST(HttpSessionPoolBusy, ADownloadReadsAtTheLimitAndReportsItsSpeed)
{
    testing_support::HttpsTestServer server;
    const std::string body(1000000, 'x');
    server.setDefaultResponse({200, "", {}, body});
    SpeedLog log;
    HttpSessionPool pool(200000, verifying(server));
    log.connect(pool);
    pool.setBusy(true);

    const auto start = std::chrono::steady_clock::now();
    const std::string received = download(pool, server);
    const auto finished = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(finished - start).count();
    EXPECT_EQ(received, body);
    EXPECT_GE(seconds, 4.0);
    EXPECT_LE(seconds, 6.5);

    std::vector<BytesPerSecond> whileFlowing;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& [when, speed] : log.speeds) {
            if (when < finished) {
                whileFlowing.push_back(speed);
            }
        }
    }
    // A speed is reported only when it changes, so a steady flow may report once only. Every
    // report stays below the limit's 15% margin, and the last one before the end lies within it:
    // by then the three seconds averaged were all spent reading.
    ASSERT_FALSE(whileFlowing.empty());
    for (const BytesPerSecond speed : whileFlowing) {
        EXPECT_LE(speed, 230000u);
    }
    EXPECT_GE(whileFlowing.back(), 170000u);
    pool.setBusy(false);
    EXPECT_EQ(log.values().back(), 0u);
}

} // namespace
