// The update scheduler with a scripted process implementation, a manual system clock and a timer
// that never fires during a test: the decisions, the runs' commands and arguments, the emitted.

#include "launcher/app/LauncherUpdateScheduler.h"
#include "launcher/app/UpdateScheduler.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace {

using namespace holvex::updater_metadata;
using holvex::process_launching::ElevationMode;
using holvex::process_launching::Pid;
using holvex::process_launching::ProcessArguments;
using holvex::process_launching::ProcessLauncher;
using orv::launcher::Ticks;
using orv::launcher::TickTimePoint;

constexpr std::int64_t hour = 3600;

TickTimePoint atSecond(std::int64_t seconds)
{
    return TickTimePoint(Ticks(seconds * 10'000'000));
}

struct Run {
    std::string command;
    std::vector<std::string> arguments;
    std::string directory;
    bool waited;
};

/// Answers the scripted exit codes in order and records each start.
class ScriptedImplementation : public holvex::process_launching::ProcessLauncherImplementationInterface {
public:
    explicit ScriptedImplementation(std::deque<std::int32_t> exitCodes) : exitCodes_(std::move(exitCodes)) {}

    bool requiresElevation(ElevationMode, const std::string&) override { return false; }
    void launch(const std::string& command, const ProcessArguments& arguments, const std::string& directory,
                ElevationMode, bool, Pid& pid, bool& elevated, bool waitForExit) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        runs_.push_back({command, holvex::process_launching::toPlainArguments(arguments), directory, waitForExit});
        pid = Pid(4000 + static_cast<std::uint32_t>(runs_.size()));
        elevated = false;
    }
    void launchElevated(const std::string&, const ProcessArguments&, const std::string&, bool, Pid&, bool,
                        bool) override
    {
        throw std::runtime_error("no elevation here");
    }
    std::int32_t waitForExit(ElevationMode, bool) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::int32_t code = exitCodes_.empty() ? 0 : exitCodes_.front();
        if (!exitCodes_.empty()) {
            exitCodes_.pop_front();
        }
        return code;
    }
    void kill(bool) override {}
    void stop(bool) override {}
    void resetProcessId() override {}

    std::vector<Run> runs() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::int32_t> exitCodes_;
    std::vector<Run> runs_;
};

class UpdateSchedulerTest : public ::testing::Test {
protected:
    void start(std::deque<std::int32_t> exitCodes, TickTimePoint lastCheck = atSecond(0))
    {
        auto implementation = std::make_unique<ScriptedImplementation>(std::move(exitCodes));
        processes = implementation.get();
        UpdateSchedulerSystem system;
        system.now = [this] { return atSecond(nowSeconds.load()); };
        system.networkAdapterAvailable = [this] { return adapter.load(); };
        system.timerClock = &timerClock;
        auto parameters = std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>(
            "/home/u/ORVlauncher", "/home/u/ORVlauncher/prefetch");
        scheduler = std::make_unique<orv::launcher_application::LauncherUpdateScheduler>(
            std::move(parameters), std::make_unique<ProcessLauncher>(std::move(implementation)), lastCheck,
            sleepController, [this] { return enabled.load(); }, system);
        for (auto signal : {&UpdateScheduler::updateCheckStarted, &UpdateScheduler::updateChecked,
                            &UpdateScheduler::updateAvailable, &UpdateScheduler::noUpdateAvailable,
                            &UpdateScheduler::updateCheckFailed}) {
            QObject::connect(scheduler.get(), signal, scheduler.get(),
                             [this, signal] { emitted.push_back(signalName(signal)); }, Qt::DirectConnection);
        }
    }

    static std::string signalName(void (UpdateScheduler::*signal)())
    {
        if (signal == &UpdateScheduler::updateCheckStarted) return "updateCheckStarted";
        if (signal == &UpdateScheduler::updateChecked) return "updateChecked";
        if (signal == &UpdateScheduler::updateAvailable) return "updateAvailable";
        if (signal == &UpdateScheduler::noUpdateAvailable) return "noUpdateAvailable";
        return "updateCheckFailed";
    }

    /// One timer-started check, until the scheduler is idle again.
    void check()
    {
        scheduler->launchUpdater(UpdateStrategy::BackgroundPrefetch);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !scheduler->isRunning(); }, 5000)) << log.dump();
        QCoreApplication::processEvents();
    }

    std::atomic<std::int64_t> nowSeconds{100 * hour};
    std::atomic<bool> adapter{true};
    std::atomic<bool> enabled{true};
    testing_support::ManualClock timerClock;
    holvex::scheduling::SleepController sleepController;
    testing_support::LogCapture log;
    ScriptedImplementation* processes = nullptr;
    std::vector<std::string> emitted;
    std::unique_ptr<orv::launcher_application::LauncherUpdateScheduler> scheduler;
};

TEST(UpdateSchedulerDelay, TheFirstDelayIsImmediateWhenACheckIsDueAndTheRestOfTheIntervalOtherwise)
{
    struct Case {
        std::int64_t now, lastCheck, expected;
    } cases[] = {
        {100 * hour, 0, 1},                       // never checked
        {100 * hour, 100 * hour - 600, 3000},     // ten minutes ago
        {100 * hour, 99 * hour, 1},               // exactly one interval ago
        {100 * hour, 100 * hour + 5, 1},          // the clock went backwards
        {100 * hour, 100 * hour - 1, hour - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstCheckDelay(atSecond(c.now), atSecond(c.lastCheck), hour, 1), std::chrono::seconds(c.expected))
            << c.now << " " << c.lastCheck;
    }
}

TEST_F(UpdateSchedulerTest, APrefetchRunWithZeroIsFollowedByThePrefetchedNormalRunWithTheUpdatersOptions)
{
    start({0, 1});
    EXPECT_TRUE(log.contains("Self-update check delay is 1 seconds, check interval is 3600 seconds."));
    check();

    const auto runs = processes->runs();
    ASSERT_EQ(runs.size(), 2u) << log.dump();
    const std::vector<std::string> prefetchArguments{
        "/clientUpdatePath=/home/u/ORVlauncher", "/noElevationRequired", "/previousClientVersion=2.7.2.46",
        "/redistUpdatePath=/home/u/ORVlauncher",  "/silent", "/updateClient", "/updateRedist",
        "/updateStrategy=BackgroundPrefetch"};
    EXPECT_EQ(runs[0].command, "/home/u/ORVlauncher/ORVupdater.exe");
    EXPECT_EQ(runs[0].directory, "/home/u/ORVlauncher");
    EXPECT_EQ(runs[0].arguments, prefetchArguments);
    EXPECT_TRUE(runs[0].waited);
    auto normalArguments = prefetchArguments;
    normalArguments.back() = "/updateStrategy=BackgroundNormal";
    EXPECT_EQ(runs[1].command, "/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe");
    EXPECT_EQ(runs[1].directory, "/home/u/ORVlauncher/prefetch/desktop-orv-updater");
    EXPECT_EQ(runs[1].arguments, normalArguments);
    EXPECT_TRUE(runs[1].waited);

    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable"}));
    EXPECT_EQ(scheduler->lastCheck(), atSecond(100 * hour));
    EXPECT_TRUE(log.contains("Launch update, BackgroundNormal, starting under PID 4002, elevation is false."));
    EXPECT_TRUE(log.contains("Regular self-update check completed and found an update, next check at "));
}

TEST_F(UpdateSchedulerTest, AnUpdateIsAnnouncedAtMostOncePerRunIntervalAndThreeMeansNoUpdate)
{
    start({0, 1, 0, 1, 0, 3, 0, 1});
    check();
    nowSeconds += hour; // a check is due again, the run interval has not passed
    check();
    EXPECT_TRUE(log.contains("Self-update check completed and found an update, won't notify since it has been less "
                             "than 6 hours since the last run."));
    nowSeconds += hour;
    check();
    nowSeconds += 6 * hour;
    check();
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "updateAvailable",
                                                 "updateCheckStarted", "updateChecked", "noUpdateAvailable",
                                                 "updateCheckStarted", "updateChecked", "noUpdateAvailable",
                                                 "updateCheckStarted", "updateChecked", "updateAvailable"}));
    EXPECT_EQ(processes->runs().size(), 8u);
}

TEST_F(UpdateSchedulerTest, APrefetchThatDoesNotEndWithZeroEndsTheCheck)
{
    start({3, -1});
    check();
    EXPECT_EQ(processes->runs().size(), 1u);
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("Unexpected return code from a background prefetch update, 3. Next check at "));
    EXPECT_FALSE(log.contains("Could not run updater"));
    EXPECT_EQ(scheduler->lastCheck(), atSecond(0)) << "only a normal run advances the last check";

    // Exit code -1 is outside the accepted range: a launch error, a report, and the failure signal.
    emitted.clear();
    check();
    EXPECT_EQ(processes->runs().size(), 2u);
    EXPECT_TRUE(log.contains("Could not run updater immediately! Error Message: Failed performing an operation upon the process ID "
                             "4002. Which gave the exit code -1."))
        << log.dump();
    EXPECT_TRUE(log.contains("Launched update strategy 'BackgroundPrefetch' failed. Supplied launch values: "));
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateCheckFailed"}));
}

TEST_F(UpdateSchedulerTest, SkippedChecksStartNothingAndSayWhy)
{
    start({0, 0}, atSecond(100 * hour - 600));
    EXPECT_TRUE(log.contains("Self-update check delay is 3000 seconds, check interval is 3600 seconds."));
    check();
    EXPECT_TRUE(log.contains("Skipping updater launch since it's been less than 1 hours."));

    nowSeconds += hour;
    enabled = false;
    check();
    EXPECT_TRUE(log.contains("The environment has updates disabled; halting update launch."));

    enabled = true;
    adapter = false;
    check();
    EXPECT_TRUE(log.contains("No Internet access detected; halting update launch."));
    EXPECT_TRUE(processes->runs().empty());
    EXPECT_TRUE(emitted.empty());
}

TEST_F(UpdateSchedulerTest, APrefetchThatLosesTheConnectionSkipsTheNormalRunSilently)
{
    start({0, 0});
    QObject::connect(scheduler.get(), &UpdateScheduler::updateCheckStarted, scheduler.get(), [this] { adapter = false; },
                     Qt::DirectConnection);
    check();
    EXPECT_EQ(processes->runs().size(), 1u);
    EXPECT_EQ(emitted, std::vector<std::string>{"updateCheckStarted"});
    EXPECT_TRUE(log.contains("No Internet access detected; halting update launch."));
}

TEST_F(UpdateSchedulerTest, AReceiverThatThrowsIsLoggedAndTheCheckGoesOn)
{
    start({0, 0});
    QObject::connect(scheduler.get(), &UpdateScheduler::updateChecked, scheduler.get(),
                     [] { throw std::runtime_error("receiver broke"); }, Qt::DirectConnection);
    check();
    EXPECT_TRUE(log.contains("Error in wrapper 'UpdateManager: update checked': receiver broke"));
    EXPECT_EQ(emitted, (std::vector<std::string>{"updateCheckStarted", "updateChecked", "noUpdateAvailable"}));
}

TEST(LauncherUpdateParameters, PathsAndTheStubOfTheSelfUpdateSettings)
{
    EXPECT_EQ(orv::launcher_application::composePrefetchFolder("/home/u//ORVlauncher/"),
              QString("/home/u/ORVlauncher/prefetch"));
    EXPECT_EQ(orv::launcher_application::joinPaths("/home/u/ORVlauncher/prefetch", "desktop-orv-updater"),
              "/home/u/ORVlauncher/prefetch/desktop-orv-updater");

    QTemporaryDir folder;
    const QString path = folder.filePath("self-update.ini");
    testing_support::LogCapture log;
    ASSERT_TRUE(orv::launcher_application::writeSelfUpdateSettingsStub(path, "master"));
    EXPECT_TRUE(log.contains("Updater settings do not exist. Creating a stub for version '2.7.2.46'."));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), "[mount-point-desktop-orv-launcher]\nchannel=master\nversion=2.7.2.46\n\n"
                                            "[mount-point-desktop-orv-updater]\nchannel=master\nversion=2.7.2.46\n");

    // An existing file, even an empty one, or a link is left alone.
    const QString empty = folder.filePath("empty.ini");
    QFile(empty).open(QIODevice::WriteOnly);
    EXPECT_FALSE(orv::launcher_application::writeSelfUpdateSettingsStub(empty, "master"));
    EXPECT_EQ(QFileInfo(empty).size(), 0);
    const QString link = folder.filePath("link.ini");
    ASSERT_TRUE(QFile::link(folder.filePath("nowhere"), link));
    EXPECT_FALSE(orv::launcher_application::writeSelfUpdateSettingsStub(link, "master"));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("nowhere")));
}

TEST(RunUpdaterImmediately, StartsThePrefetchedCopyWithoutWaitingAndAnswersFalseWhenItCannotStart)
{
    orv::launcher_application::internals::LauncherUpdateParameters parameters("/home/u/ORVlauncher",
                                                                              "/home/u/ORVlauncher/prefetch");
    auto implementation = std::make_unique<ScriptedImplementation>(std::deque<std::int32_t>{});
    auto* processes = implementation.get();
    ProcessLauncher launcher(std::move(implementation));
    testing_support::LogCapture log;
    ASSERT_TRUE(runUpdaterImmediately(UpdateStrategy::Ready, parameters,
                                      "/home/u/ORVlauncher/prefetch/desktop-orv-updater", launcher));
    const auto runs = processes->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].command, "/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe");
    EXPECT_EQ(runs[0].directory, "/home/u/ORVlauncher/prefetch/desktop-orv-updater");
    EXPECT_FALSE(runs[0].waited);
    EXPECT_EQ(runs[0].arguments,
              (std::vector<std::string>{"/clientUpdatePath=/home/u/ORVlauncher", "/disableUpdateMessageBox",
                                        "/noElevationRequired", "/previousClientVersion=2.7.2.46",
                                        "/redistUpdatePath=/home/u/ORVlauncher", "/updateClient", "/updateRedist",
                                        "/updateStrategy=Ready"}));
    EXPECT_TRUE(log.contains("Launched updater from '/home/u/ORVlauncher/prefetch/desktop-orv-updater/ORVupdater.exe'. "
                             "It has process ID 4001, is not elevated, and return code 0."));

    // A folder without the updater: the real launcher cannot start it.
    QTemporaryDir empty;
    ProcessLauncher realLauncher;
    EXPECT_FALSE(runUpdaterImmediately(UpdateStrategy::Ready, parameters, empty.path().toStdString(), realLauncher));
    EXPECT_TRUE(log.contains("Could not run updater immediately! "));
}

} // namespace

namespace {

/// The updater's two copies as real programs that record their folder and arguments and exit with
/// a chosen code; the scheduler's own timer starts the check.
class UpdateSchedulerProcessTest : public ::testing::Test {
protected:
    void writeUpdater(const QString& folder, int exitCode)
    {
        QDir().mkpath(folder);
        QFile script(folder + "/ORVupdater.exe");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QString("#!/bin/sh\necho \"$(pwd) $*\" >> '%1'\nexit %2\n")
                         .arg(root.filePath("runs.txt"))
                         .arg(exitCode)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    std::vector<std::string> runs() const
    {
        QFile file(root.filePath("runs.txt"));
        std::vector<std::string> lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const auto& line : file.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    lines.push_back(line.toStdString());
                }
            }
        }
        return lines;
    }

    /// Starts a scheduler that never checked and waits until its first check has ended.
    std::vector<std::string> firstCheck()
    {
        UpdateSchedulerSystem system = UpdateSchedulerSystem::real();
        system.networkAdapterAvailable = [] { return true; };
        orv::launcher_application::LauncherUpdateScheduler scheduler(
            std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>(
                launcherFolder().toStdString(), (launcherFolder() + "/prefetch").toStdString()),
            std::make_unique<ProcessLauncher>(), atSecond(0), sleepController, [] { return true; }, system);
        std::vector<std::string> emitted;
        bool ended = false;
        QObject::connect(&scheduler, &UpdateScheduler::aboutToCheck, &scheduler,
                         [&] { emitted.push_back("aboutToCheck"); });
        QObject::connect(&scheduler, &UpdateScheduler::updateCheckStarted, &scheduler,
                         [&] { emitted.push_back("updateCheckStarted"); });
        QObject::connect(&scheduler, &UpdateScheduler::updateChecked, &scheduler,
                         [&] { emitted.push_back("updateChecked"); });
        QObject::connect(&scheduler, &UpdateScheduler::updateAvailable, &scheduler,
                         [&] { emitted.push_back("updateAvailable"), ended = true; });
        QObject::connect(&scheduler, &UpdateScheduler::noUpdateAvailable, &scheduler,
                         [&] { emitted.push_back("noUpdateAvailable"), ended = true; });
        QObject::connect(&scheduler, &UpdateScheduler::updateCheckFailed, &scheduler,
                         [&] { emitted.push_back("updateCheckFailed"), ended = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000)) << log.dump();
        QTest::qWait(50);
        return emitted;
    }

    QString launcherFolder() const { return root.filePath("ORVlauncher"); }

    QTemporaryDir root;
    holvex::scheduling::SleepController sleepController;
    testing_support::LogCapture log;
};

TEST_F(UpdateSchedulerProcessTest, TheFirstCheckRunsThePrefetchAndThenThePrefetchedCopyInItsFolder)
{
    writeUpdater(launcherFolder(), 0);
    const QString copyFolder = launcherFolder() + "/prefetch/desktop-orv-updater";
    writeUpdater(copyFolder, 1);

    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateChecked",
                                                      "updateAvailable"}));
    const std::string options = "/clientUpdatePath=" + launcherFolder().toStdString()
                                + " /noElevationRequired /previousClientVersion=2.7.2.46 /redistUpdatePath="
                                + launcherFolder().toStdString() + " /silent /updateClient /updateRedist";
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          launcherFolder().toStdString() + " " + options + " /updateStrategy=BackgroundPrefetch",
                          copyFolder.toStdString() + " " + options + " /updateStrategy=BackgroundNormal"}));
}

TEST_F(UpdateSchedulerProcessTest, APrefetchThatEndsWithThreeFailsTheCheckWithoutASecondRun)
{
    writeUpdater(launcherFolder(), 3);
    writeUpdater(launcherFolder() + "/prefetch/desktop-orv-updater", 0);
    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(log.contains("Could not run updater"));
}

TEST_F(UpdateSchedulerProcessTest, AMissingUpdaterIsALaunchErrorWithAReport)
{
    EXPECT_EQ(firstCheck(), (std::vector<std::string>{"aboutToCheck", "updateCheckStarted", "updateCheckFailed"}));
    EXPECT_TRUE(log.contains("Could not run updater immediately! ")) << log.dump();
    EXPECT_TRUE(log.contains("No problem-report sender; dropping the report"));
}

} // namespace
