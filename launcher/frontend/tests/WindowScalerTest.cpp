// launcher/frontend/WindowScaler.h: the window's size and scale factor for its screen.

#include "launcher/frontend/WindowScaler.h"

#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/launcher/FakeScreenProxy.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using frontend_test_support::FakeScreenProxy;
using holvex::operating_system::OperatingSystem;
using orv::launcher_ui::WindowScaler;
namespace internals = orv::launcher_ui::internals;

struct Scaled {
    QSize size;
    double factor;
    bool shouldCenter;
};

std::vector<Scaled> announcements(const QSignalSpy& spy)
{
    std::vector<Scaled> result;
    for (const QList<QVariant>& arguments : spy) {
        result.push_back({arguments.at(0).toSize(), arguments.at(1).toDouble(), arguments.at(2).toBool()});
    }
    return result;
}

const std::vector<double> windows10Table{0.85, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 3.0, 3.5, 4.0, 4.5};
const std::vector<double> windows81Table{0.85, 1.0, 1.25, 1.5, 2.0, 2.5};

TEST(WindowScaling, ChoosesTheSizeAndFactorForTheScreen)
{
    struct Case {
        const char* name;
        double dpi;
        QSize available;
        QSize normalized;
        QSize expectedSize;
        double expectedFactor;
    };
    const Case cases[] = {
        {"96 DPI fits", 96, {1920, 1040}, {1000, 800}, {1000, 800}, 1.0},
        {"120 DPI fits", 120, {1920, 1040}, {1000, 800}, {1250, 1000}, 1.25},
        {"144 DPI too high", 144, {1920, 1040}, {1000, 800}, {1250, 1000}, 1.25},
        {"96 DPI on a low screen", 96, {1280, 680}, {1000, 800}, {850, 680}, 0.85},
        {"below every entry", 96, {1024, 600}, {1000, 800}, {850, 680}, 0.85},
        {"DPI factor outside the table", 105.6, {1920, 1040}, {1000, 800}, {1100, 880}, 105.6 / 96},
        {"adjusted factor equal to an entry", 192, {1920, 1200}, {1000, 800}, {1500, 1200}, 1.5},
        {"entry of the Windows 10 table", 192, {1920, 1460}, {1000, 800}, {1750, 1400}, 1.75},
        {"too wide", 144, {1200, 1400}, {1000, 800}, {1000, 800}, 1.0},
        {"exactly the available area", 120, {1250, 1000}, {1000, 800}, {1250, 1000}, 1.25},
        {"one pixel too wide", 120, {1249, 1000}, {1000, 800}, {1000, 800}, 1.0},
        {"halves round away from zero", 120, {1920, 1040}, {506, 302}, {633, 378}, 1.25},
        {"an exact fit that floating point misses by its last bit", 294, {1024, 800}, {1024, 400}, {1024, 400}, 1.0},
    };
    for (const Case& entry : cases) {
        FakeScreenProxy screen("screen", entry.dpi, entry.available);
        WindowScaler scaler(screen);
        QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
        scaler.onResizeWindow(entry.normalized);
        const std::vector<Scaled> result = announcements(spy);
        ASSERT_EQ(result.size(), 1u) << entry.name;
        EXPECT_EQ(result[0].size, entry.expectedSize) << entry.name;
        EXPECT_DOUBLE_EQ(result[0].factor, entry.expectedFactor) << entry.name;
        EXPECT_TRUE(result[0].shouldCenter) << entry.name;
    }
}

TEST(WindowScaling, LogsTheDecision)
{
    FakeScreenProxy screen("screen", 144, {1920, 1040}, {1920, 1080});
    WindowScaler scaler(screen);
    WindowScaler::scaleFactors(); // its lines are checked elsewhere
    testing_support::LogCapture capture;
    scaler.onResizeWindow({1000, 800});
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "D: Adjusting window size (1000 x 800) to screen size (1920 x 1080) at 144 DPI.",
                  "T: Screen size: (1920 x 1080), available size: (1920 x 1040), screen scale factor: 1.5, "
                  "normalized window size: (1000 x 800), scaled window size: (1500 x 1200).",
                  "D: Window is too big to fit on screen, will choose a lower scale factor.",
                  "T: Screen to window ratio: 0.8666666666666667, adjusted scale factor: 1.3, final scale factor: "
                  "1.25, final window size: (1250 x 1000).",
                  "D: Chosen window size (1250 x 1000), scale factor 1.25.",
              }))
        << capture.dump();
}

TEST(WindowScaling, APageResizeAlwaysAnnouncesACentredResult)
{
    FakeScreenProxy screen("screen", 96, {1920, 1040});
    WindowScaler scaler(screen);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    scaler.onResizeWindow({1000, 800});
    scaler.onResizeWindow({1000, 800});
    scaler.onResizeWindow({1200, 900});
    const std::vector<Scaled> result = announcements(spy);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].size, QSize(1000, 800));
    EXPECT_EQ(result[1].size, QSize(1000, 800));
    EXPECT_EQ(result[2].size, QSize(1200, 900));
    for (const Scaled& each : result) {
        EXPECT_TRUE(each.shouldCenter);
    }
    EXPECT_EQ(scaler.normalizedSize(), QSize(1200, 900));
}

TEST(WindowScaling, NothingIsAnnouncedBeforeTheFirstTrigger)
{
    FakeScreenProxy screen("screen", 96, {1920, 1040});
    WindowScaler scaler(screen);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    EXPECT_TRUE(spy.isEmpty());
    EXPECT_EQ(scaler.normalizedSize(), QSize(1000, 800));
}

TEST(WindowScaling, ADpiChangeOfTheScreenRescalesWithoutCentring)
{
    FakeScreenProxy screen("screen", 96, {1920, 1040});
    WindowScaler scaler(screen);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    testing_support::LogCapture capture;
    screen.changeDpi(120);
    const std::vector<Scaled> result = announcements(spy);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].size, QSize(1250, 1000));
    EXPECT_DOUBLE_EQ(result[0].factor, 1.25);
    EXPECT_FALSE(result[0].shouldCenter);
    ASSERT_FALSE(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG).empty());
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG).front(),
              "Current screen DPI has changed to 120.");
}

TEST(WindowScaling, FollowsTheScreenItMovedTo)
{
    FakeScreenProxy first("first", 96, {1920, 1040});
    FakeScreenProxy second("second", 120, {2560, 1400}, {2560, 1440});
    WindowScaler scaler(first);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    testing_support::LogCapture capture;

    scaler.onMovedToAnotherScreen(first, second);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(announcements(spy)[0].size, QSize(1250, 1000));
    EXPECT_FALSE(announcements(spy)[0].shouldCenter);
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_TRACE).front(),
              "Moved to screen 'second', physical DPI: 101.5, logical DPI: 120, device pixel ratio: 1, "
              "scale factor: 1.25.");

    // Only the new screen's DPI changes count from now on, once each.
    first.changeDpi(144);
    EXPECT_EQ(spy.size(), 1);
    second.changeDpi(144);
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(announcements(spy)[1].size, QSize(1500, 1200));
}

TEST(WindowScaling, AMoveToAnEqualScreenChangesNothing)
{
    // Same DPI and available size, another resolution: the available area is what counts.
    FakeScreenProxy first("first", 120, {1920, 1040}, {1920, 1080});
    FakeScreenProxy twin("twin", 120, {1920, 1040}, {1920, 1200});
    FakeScreenProxy taller("taller", 120, {1920, 1160}, {1920, 1200});
    WindowScaler scaler(first);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    testing_support::LogCapture capture;

    scaler.onMovedToAnotherScreen(first, twin);
    EXPECT_TRUE(spy.isEmpty());
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              std::vector<std::string>{"Old DPI: 120, new DPI: 120, old resolution: (1920 x 1080), new resolution "
                                       "(1920 x 1200): No need to adjust."});
    // The twin's DPI changes arrive even though nothing was rescaled.
    twin.changeDpi(96);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(announcements(spy)[0].size, QSize(1000, 800));

    twin.logicalDpi = 120;
    scaler.onMovedToAnotherScreen(twin, taller);
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(announcements(spy)[1].size, QSize(1250, 1000));
    EXPECT_FALSE(announcements(spy)[1].shouldCenter);
}

TEST(WindowScaling, DpiWithinTheRelativeToleranceCountsAsEqual)
{
    FakeScreenProxy first("first", 120, {1920, 1040});
    FakeScreenProxy nearly("nearly", 120 * (1 + 1e-13), {1920, 1040});
    FakeScreenProxy other("other", 120 * (1 + 1e-11), {1920, 1040});
    WindowScaler scaler(first);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    scaler.onMovedToAnotherScreen(first, nearly);
    EXPECT_TRUE(spy.isEmpty());
    scaler.onMovedToAnotherScreen(nearly, other);
    EXPECT_EQ(spy.size(), 1);
}

TEST(WindowScaling, HugePageSizesDoNotWrapAround)
{
    const int largest = std::numeric_limits<int>::max();
    FakeScreenProxy screen("screen", 192, {1920, 1040});
    WindowScaler scaler(screen);
    QSignalSpy spy(&scaler, &WindowScaler::windowScaled);
    scaler.onResizeWindow({largest, largest});
    ASSERT_EQ(spy.size(), 1);
    // Nothing fits: the smallest entry, 0.85 x 2147483647 = 1825361099.95.
    EXPECT_EQ(announcements(spy)[0].size, QSize(1825361100, 1825361100));
    EXPECT_DOUBLE_EQ(announcements(spy)[0].factor, 0.85);

    EXPECT_EQ(internals::scaledSize({largest, 10}, 2.0), QSize(largest, 20));
    EXPECT_EQ(internals::scaledSize({-largest, 10}, 2.0), QSize(std::numeric_limits<int>::min(), 20));
}

TEST(ScaleTable, DependsOnTheOperatingSystem)
{
    struct Case {
        OperatingSystem system;
        const std::vector<double>* table;
        const char* line;
    };
    const Case cases[] = {
        {OperatingSystem::Win10, &windows10Table, "D: Using Windows 10/11 scale factors."},
        {OperatingSystem::Win11, &windows10Table, "D: Using Windows 10/11 scale factors."},
        {OperatingSystem::Win81, &windows81Table, "D: Using Windows 8.1 scale factors."},
        {OperatingSystem::Win7, &windows81Table, "W: 'win7' detected, will try to use Windows 8.1 scale factors."},
        {OperatingSystem::Unsupported, &windows81Table,
         "W: 'unsupported' detected, will try to use Windows 8.1 scale factors."},
    };
    for (const Case& entry : cases) {
        testing_support::LogCapture capture;
        EXPECT_EQ(internals::scaleFactorsFor(entry.system), *entry.table) << entry.line;
        EXPECT_EQ(testing_support::levelTaggedLines(capture), std::vector<std::string>{entry.line});
    }
}

TEST(ScaleTable, IsBuiltOncePerProcessForTheRunningSystem)
{
    // The test main makes the machine a Windows 10.
    const std::vector<double>& first = WindowScaler::scaleFactors();
    testing_support::LogCapture capture;
    const std::vector<double>& second = WindowScaler::scaleFactors();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first, windows10Table);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

} // namespace
