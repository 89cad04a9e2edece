// The strategies, their runner and the Ready strategy over a scripted component manager, with the
// starts of follow-up runs recorded instead of made.

#include "updater/app/ReadyStrategy.h"
#include "updater/app/ReturnCodes.h"
#include "updater/app/StrategyRunner.h"
#include "updater/app/UpdaterInstance.h"
#include "updater/install/UpdateStateFile.h"
#include "updater/shared/UpdaterConfiguration.h"
#include "platform/ProcessQueries.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

using holvex::commandline::CmdlineOptions;
using holvex::fundamentals::ReturnCode;
using holvex::fundamentals::toInt;
using holvex::process_launching::ElevationMode;
using holvex::process_launching::LaunchedInfo;
using holvex::process_launching::StartInfo;
using holvex::process_launching::toPlainArguments;
using holvex::updater_metadata::UpdateStrategy;
using holvex::updater_shared::resolveUpdateStrategy;
using ::testing::ElementsAre;
using updater_test::fs::path;

/// A component manager whose operations answer scripted codes (0 unless told) or throw, and record
/// which were called.
class ScriptedManager : public holvex::updater_shared::ComponentManagerInterface {
public:
    ReturnCode downloadAllComponents(holvex::updater_shared::IProgressVisualization&) override
    {
        return answer("download");
    }
    ReturnCode prefetchUpdater(holvex::updater_shared::IProgressVisualization&, bool start) override
    {
        return answer(start ? "prefetch+start" : "prefetch");
    }
    ReturnCode moveAllComponents(holvex::updater_shared::IProgressVisualization& visualization) override
    {
        moveVisualization = &visualization;
        return answer("move");
    }
    bool hasComponent(const std::string&) const override { return false; }
    ReturnCode checkPendingUpdate() override { return answer("check"); }
    ReturnCode rollbackAllComponents(holvex::updater_shared::IProgressVisualization&) override
    {
        return answer("rollback");
    }
    void addPostMoveHook(PostMoveHook) override {}

    std::map<std::string, int> codes;
    std::map<std::string, std::string> throws;
    /// What happens once the operation has ended (and let the updater's lock go), before it answers.
    std::map<std::string, std::function<void()>> then;
    std::vector<std::string> calls;
    holvex::updater_shared::IProgressVisualization* moveVisualization = nullptr;

private:
    ReturnCode answer(const std::string& operation)
    {
        calls.push_back(operation);
        if (throws.count(operation) != 0) {
            throw std::runtime_error(throws[operation]);
        }
        if (then.count(operation) != 0) {
            then[operation]();
        }
        return static_cast<ReturnCode>(codes.count(operation) != 0 ? codes[operation] : 0);
    }
};

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        result.push_back(word);
    }
    return result;
}

class StrategyRunnerTest : public updater_test::UpdaterTest {
protected:
    StrategyRunnerTest()
    {
        updater_test::fs::create_directories(downloadFolder());
        environment.starter = [this](const StartInfo& startInfo) {
            starts.push_back(startInfo);
            if (!startFailure.empty()) {
                throw holvex::process_launching::ProcessError(startFailure, startExitCode);
            }
            LaunchedInfo launched;
            launched.pid = holvex::process_launching::Pid(4242);
            return launched;
        };
        environment.isElevated = [this] { return elevated; };
        environment.instance = &guard;
    }

    std::string downloadFolder() const { return path("data/download"); }
    std::string prefetchFolder() const { return path("data/prefetch"); }
    std::string dataFolder() const { return path("data"); }
    std::string locksFolder() const { return path("data/locks"); }

    int run(const std::string& commandLine)
    {
        std::vector<std::string> arguments{"/opt/orv/ORVupdater.exe"};
        for (const std::string& word : words(commandLine)) {
            arguments.push_back(word);
        }
        options = std::make_unique<CmdlineOptions>(arguments);
        configuration = std::make_unique<orv::updater_components::UpdaterConfiguration>(downloadFolder(),
                                                                                          prefetchFolder(), *options);
        return toInt(holvex::updater_shared::runUpdateStrategy(*configuration, manager, visualization, *options,
                                                               "desktop-orv-updater", dataFolder(), "ORVupdater.exe",
                                                               environment));
    }

    void writeStateFiles() const
    {
        holvex::updater_metadata::UpdateStateFile(downloadFolder()).createStateFiles(
            holvex::fundamentals::Version(2, 0, 0, 0));
    }

    bool stateFilesLeft() const
    {
        const holvex::updater_metadata::UpdateStateFile state(downloadFolder());
        return state.exists() || updater_test::fs::exists(state.inProgressMarkerPath());
    }

    bool displayErrorStarted() const
    {
        for (const StartInfo& start : starts) {
            const auto arguments = toPlainArguments(start.arguments);
            if (std::find(arguments.begin(), arguments.end(), "/updateStrategy=DisplayError") != arguments.end()) {
                return true;
            }
        }
        return false;
    }

    orv::instance::UpdaterInstance guard{locksFolder()};
    ScriptedManager manager;
    holvex::updater_shared::NullVisualizator visualization;
    holvex::updater_shared::RunnerEnvironment environment;
    std::vector<StartInfo> starts;
    std::string startFailure;
    std::int32_t startExitCode = holvex::process_launching::ProcessError::noExitCode;
    bool elevated = false;
    std::unique_ptr<CmdlineOptions> options;
    std::unique_ptr<orv::updater_components::UpdaterConfiguration> configuration;
};

TEST(UpdateStrategyNames, ResolveFromTheOptions)
{
    struct Case {
        std::vector<std::string> arguments;
        UpdateStrategy expected;
    };
    const Case cases[] = {
        {{}, UpdateStrategy::Prefetch},
        {{"/updateStrategy=Normal"}, UpdateStrategy::Normal},
        {{"/updateStrategy=BackgroundPrefetch"}, UpdateStrategy::BackgroundPrefetch},
        {{"/updateStrategy=Ready"}, UpdateStrategy::Ready},
        {{"/updateStrategy=Rollback"}, UpdateStrategy::Rollback},
        // A component update without its path is abandoned whatever the strategy.
        {{"/updateRedist", "/updateStrategy=Normal"}, UpdateStrategy::Abandon},
        {{"/updateClient", "/updateStrategy=Move"}, UpdateStrategy::Abandon},
        {{"/updateClient", "/clientUpdatePath=/opt/orv", "/updateStrategy=Move"}, UpdateStrategy::Move},
    };
    for (const Case& testCase : cases) {
        std::vector<std::string> arguments{"/opt/orv/ORVupdater.exe"};
        arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
        EXPECT_EQ(resolveUpdateStrategy(CmdlineOptions(arguments)), testCase.expected)
            << ::testing::PrintToString(testCase.arguments);
    }
}

TEST(UpdateStrategyNames, RejectUnknownNamesAbandonAndOtherCase)
{
    for (const std::string name : {"Foo", "Abandon", "normal", ""}) {
        try {
            resolveUpdateStrategy(CmdlineOptions({"/opt/orv/ORVupdater.exe", "/updateStrategy=" + name}));
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "Supplied update strategy is unrecognized: " + name);
        }
    }
    EXPECT_EQ(fmt::format("{}", UpdateStrategy::BackgroundNormal), "BackgroundNormal");
    try {
        holvex::updater_metadata::toString(static_cast<UpdateStrategy>(9));
        ADD_FAILURE() << "9 has a name";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unrecognised conversion of the strong enumeration type "
                                             "UpdateStrategy(9) to its weak type mapping.");
    }
}

// What the run answers, which manager operations it calls, whether it resets the state files and
// whether it starts a DisplayError run, for each strategy and outcome.
TEST_F(StrategyRunnerTest, DispatchesResetsAndStartsDisplayErrorByOutcome)
{
    struct Case {
        std::string commandLine;
        std::map<std::string, int> codes;
        int expected;
        std::vector<std::string> calls;
        bool reset;
        bool displayError;
    };
    const Case cases[] = {
        {"/updateStrategy=Normal", {{"download", 1}}, 0, {"download", "move"}, true, false},
        // Nothing downloaded: up to date, and nothing is moved.
        {"/updateStrategy=Normal", {{"download", 0}}, 3, {"download"}, true, false},
        {"/updateStrategy=Normal", {{"download", 3}}, 3, {"download"}, true, false},
        {"/updateStrategy=Normal", {{"download", -20}}, -20, {"download"}, false, true},
        {"/updateStrategy=Normal", {{"download", 1}, {"move", -21}}, -21, {"download", "move"}, false, true},
        // -53 both resets the state and shows the error.
        {"/updateStrategy=Normal", {{"download", 1}, {"move", -53}}, -53, {"download", "move"}, true, true},
        {"/updateStrategy=Move", {}, 0, {"check", "move"}, true, false},
        {"/updateStrategy=Move", {{"check", -18}}, -18, {"check"}, false, true},
        // The copy it started owns the state.
        {"/updateStrategy=Prefetch", {}, 0, {"prefetch+start"}, false, false},
        {"/updateStrategy=Prefetch", {{"prefetch+start", -33}}, -33, {"prefetch+start"}, false, true},
        // Rollback needs no manifest: it checks nothing before it undoes.
        {"/updateStrategy=Rollback", {}, 0, {"rollback"}, false, false},
        {"/updateStrategy=Rollback", {{"rollback", -48}}, -48, {"rollback"}, false, true},
        {"/updateStrategy=BackgroundNormal /noElevationRequired", {{"download", 1}}, 1, {"download"}, false, false},
        {"/updateStrategy=BackgroundPrefetch /noElevationRequired", {{"prefetch", -33}}, -33, {"prefetch"}, false,
         false},
        {"/updateStrategy=DisplayError", {}, 0, {}, false, false},
        {"/updateRedist /updateStrategy=Normal", {}, -16, {}, false, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.commandLine + " " + ::testing::PrintToString(testCase.codes));
        writeStateFiles();
        manager = ScriptedManager();
        manager.codes = testCase.codes;
        starts.clear();
        EXPECT_EQ(run(testCase.commandLine), testCase.expected);
        EXPECT_EQ(manager.calls, testCase.calls);
        EXPECT_EQ(stateFilesLeft(), !testCase.reset);
        EXPECT_EQ(displayErrorStarted(), testCase.displayError);
    }
}

TEST_F(StrategyRunnerTest, DisabledUpdatesStopTheStrategiesThatDownloadBeforeAnyRequest)
{
    environment.updatesEnabled = [] { return false; };
    for (const char* commandLine : {"/updateStrategy=BackgroundPrefetch /noElevationRequired",
                                    "/updateStrategy=BackgroundNormal /noElevationRequired", "/updateStrategy=Normal"}) {
        SCOPED_TRACE(commandLine);
        manager = ScriptedManager();
        capture.clear();
        EXPECT_EQ(run(commandLine), 3);
        EXPECT_TRUE(manager.calls.empty());
        EXPECT_TRUE(capture.contains("Updates are disabled in environment.ini; nothing is checked or downloaded."));
    }
    // A downloaded update still moves, and a move still rolls back.
    manager = ScriptedManager();
    writeStateFiles();
    EXPECT_EQ(run("/updateStrategy=Move"), 0);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"check", "move"}));
}

TEST_F(StrategyRunnerTest, TheStateStaysWhileAMoveJournalIsThere)
{
    const std::string install = path("install");
    updater_test::write(install + "/desktop-orv-launcher.move-journal", "");
    writeStateFiles();
    manager.codes["download"] = 3;
    EXPECT_EQ(run("/updateClient /clientUpdatePath=" + install + " /updateStrategy=Normal"), 3);
    EXPECT_TRUE(stateFilesLeft());
    EXPECT_TRUE(capture.contains("An interrupted move is still there; the update state is kept."));
}

// Another updater (the launcher's background run, or the copy a Prefetch run started) may take the
// lock as soon as this run's work lets it go, and download an update of its own: the state files it
// writes are its, and the reset at the end of this run leaves them.
TEST_F(StrategyRunnerTest, TheStateOfAnUpdaterThatTookTheLockOnceTheWorkEndedStays)
{
    struct Case {
        std::string commandLine;
        std::map<std::string, int> codes;
        std::string last;
        int expected;
    };
    const Case cases[] = {
        {"/updateStrategy=Normal", {{"download", 3}}, "download", 3},
        {"/updateStrategy=Normal", {{"download", 1}}, "move", 0},
        {"/updateStrategy=Move", {}, "move", 0},
        {"/updateStrategy=Prefetch", {}, "prefetch+start", 0},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.commandLine + " " + ::testing::PrintToString(testCase.codes));
        orv::instance::UpdaterInstance other(locksFolder());
        manager = ScriptedManager();
        manager.codes = testCase.codes;
        manager.then[testCase.last] = [&] {
            other.lock();
            writeStateFiles();
        };
        EXPECT_EQ(run(testCase.commandLine), testCase.expected);
        EXPECT_TRUE(stateFilesLeft());
        other.unlock();
        holvex::updater_metadata::UpdateStateFile(downloadFolder()).deleteStateFiles();
    }
}

TEST_F(StrategyRunnerTest, ARunThatLeavesNoStateTakesNoLockToResetIt)
{
    // Every hourly check that finds nothing new ends so: another updater that holds the lock
    // meanwhile is not even asked.
    orv::instance::UpdaterInstance other(locksFolder());
    manager.then["download"] = [&] { other.lock(); };
    // 3: nothing new, everything up to date.
    EXPECT_EQ(run("/updateStrategy=Normal"), 3);
    EXPECT_FALSE(stateFilesLeft());
    EXPECT_FALSE(capture.contains("Another updater runs; the update state is left to it.")) << capture.dump();
    other.unlock();
}

TEST_F(StrategyRunnerTest, NormalMovesWithAVisualisationOfItsOwn)
{
    manager.codes["download"] = 1;
    EXPECT_EQ(run("/updateStrategy=Normal"), 0);
    ASSERT_NE(manager.moveVisualization, nullptr);
    EXPECT_NE(manager.moveVisualization, &visualization);

    manager = ScriptedManager();
    writeStateFiles();
    EXPECT_EQ(run("/updateStrategy=Move"), 0);
    EXPECT_EQ(manager.moveVisualization, &visualization);
}

TEST_F(StrategyRunnerTest, FailedPrefetchStartsDisplayErrorDeelevatedAndStillWritesTheClosingLine)
{
    manager.codes["prefetch+start"] = -33;
    EXPECT_EQ(run("/updateStrategy=Prefetch /silent"), -33);

    ASSERT_EQ(starts.size(), 1u);
    const StartInfo& start = starts[0];
    EXPECT_EQ(start.command, dataFolder() + "/ORVupdater.exe");
    EXPECT_EQ(start.initialDirectory, dataFolder());
    EXPECT_EQ(start.elevationMode, ElevationMode::Deelevate);
    EXPECT_FALSE(start.waitForExit);
    EXPECT_EQ(start.successRange, holvex::process_launching::SuccessRange::Zero);
    EXPECT_THAT(toPlainArguments(start.arguments), ElementsAre("/silent", "/updateStrategy=DisplayError"));

    const auto errors = lines(Poco::Message::PRIO_ERROR);
    EXPECT_THAT(errors, ::testing::Contains("Displaying error because of Process pre-fetch failed.."));
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION),
                ::testing::IsSupersetOf(std::vector<std::string>{
                                         "Updater strategy resolved 'Prefetch' update strategy to perform.",
                                         "Re-launching updater with DisplayError strategy.",
                                         "The updater exited (Prefetch) with return code -33, Process pre-fetch "
                                         "failed.."}));
}

TEST_F(StrategyRunnerTest, AFailedDisplayErrorStartIsOnlyLogged)
{
    startFailure = "no such program";
    manager.codes["check"] = -18;
    EXPECT_EQ(run("/updateStrategy=Move"), -18);
    const auto warnings = lines(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u) << capture.dump();
    EXPECT_THAT(warnings[0], ::testing::StartsWith("Failed to run updater with strategy 'DisplayError'. "));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("no such program"));
}

TEST_F(StrategyRunnerTest, ExceptionsOfPrefetchAndMoveBecomeTheirCodesOthersLeaveTheRunner)
{
    manager.throws["prefetch+start"] = "disk gone";
    EXPECT_EQ(run("/updateStrategy=Prefetch"), -33);
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR), ::testing::Contains("Exception during Prefetch strategy: disk gone"));

    manager = ScriptedManager();
    writeStateFiles();
    manager.throws["move"] = "state file gone";
    EXPECT_EQ(run("/updateStrategy=Move"), -21);
    EXPECT_TRUE(stateFilesLeft());

    manager = ScriptedManager();
    manager.throws["download"] = "bad folder";
    EXPECT_THROW(run("/updateStrategy=Normal"), std::runtime_error);
    EXPECT_THROW(run("/updateStrategy=Foo"), std::logic_error);
}

TEST_F(StrategyRunnerTest, BackgroundRunsNeedElevationUnlessWaived)
{
    EXPECT_EQ(run("/updateStrategy=BackgroundNormal"), -51);
    EXPECT_EQ(run("/updateStrategy=BackgroundPrefetch"), -51);
    EXPECT_TRUE(manager.calls.empty());
    EXPECT_EQ(lines(Poco::Message::PRIO_CRITICAL),
              (std::vector<std::string>{"Updater is not elevated. Cannot proceed further.",
                                        "Updater is not elevated. Cannot proceed further."}));
    EXPECT_FALSE(displayErrorStarted());

    elevated = true;
    manager.codes["download"] = 1;
    EXPECT_EQ(run("/updateStrategy=BackgroundNormal"), 1);
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION), ::testing::Contains("Background exit code 1: Update pending."));
}

class ReadyStrategyTest : public StrategyRunnerTest {
protected:
    ReadyStrategyTest() { updater_test::fs::create_directories(copyFolder()); }
    std::string copyFolder() const { return prefetchFolder() + "/desktop-orv-updater"; }
};

TEST_F(ReadyStrategyTest, DownloadedUpdateStartsMoveFromThePrefetchedCopy)
{
    writeStateFiles();
    EXPECT_EQ(run("/updateStrategy=Ready /noElevationRequired /silent"), -27);

    ASSERT_EQ(starts.size(), 1u);
    const StartInfo& start = starts[0];
    EXPECT_EQ(start.command, copyFolder() + "/ORVupdater.exe");
    EXPECT_EQ(start.initialDirectory, copyFolder());
    EXPECT_EQ(start.elevationMode, ElevationMode::DontChange);
    EXPECT_FALSE(start.waitForExit);
    EXPECT_THAT(toPlainArguments(start.arguments),
                ElementsAre("/disableUpdateMessageBox", "/noElevationRequired", "/silent", "/updateStrategy=Move"));
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "Launched updater from '" + copyFolder() +
                        "/ORVupdater.exe'. It has process ID 4242, and is not elevated.",
                    "Ready strategy determined that the update strategy 'Move' should proceed."}));
    // Ready reads the state and leaves it to the run it started.
    EXPECT_TRUE(stateFilesLeft());
    EXPECT_TRUE(manager.calls.empty());
}

TEST_F(ReadyStrategyTest, UnfinishedMoveStartsRollbackElevatedUnlessWaived)
{
    writeStateFiles();
    holvex::updater_metadata::UpdateStateFile(downloadFolder()).markInProgress();
    EXPECT_EQ(run("/updateStrategy=Ready"), -27);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].elevationMode, ElevationMode::ElevateAllowSystemImpersonation);
    EXPECT_THAT(toPlainArguments(starts[0].arguments),
                ElementsAre("/disableUpdateMessageBox", "/updateStrategy=Rollback"));

    // The legacy file with the marker and no version file means the same.
    updater_test::fs::remove(holvex::updater_metadata::UpdateStateFile(downloadFolder()).versionFilePath());
    starts.clear();
    EXPECT_EQ(run("/updateStrategy=Ready /noElevationRequired"), -27);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_THAT(toPlainArguments(starts[0].arguments), ::testing::Contains("/updateStrategy=Rollback"));
}

TEST_F(ReadyStrategyTest, UnusableSetUpEndsWithInvalidParametersAndDisplayError)
{
    struct Case {
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        // The marker alone is no state file.
        {[this] {
             writeStateFiles();
             holvex::updater_metadata::UpdateStateFile state(downloadFolder());
             state.markInProgress();
             state.deleteStateFiles();
         },
         "Failed to run the ready strategy. The update state file does not exist in " + downloadFolder() + "."},
        {[this] {
             writeStateFiles();
             updater_test::fs::remove_all(copyFolder());
         },
         "Failed to run the ready strategy. The download path, '" + copyFolder() +
             "', must point to an existing directory."},
        {[this] {
             updater_test::fs::create_directories(copyFolder());
             updater_test::write(holvex::updater_metadata::UpdateStateFile(downloadFolder()).versionFilePath(),
                                 "{\"version\":\"2.0.0.0\",\"generation\":7,\"state\":\"Sideways\"}");
         },
         "Failed to run the ready strategy. Unrecognized UpdateState value: Sideways"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.error);
        capture.clear();
        starts.clear();
        testCase.arrange();
        EXPECT_EQ(run("/updateStrategy=Ready /noElevationRequired"), -16);
        const auto errors = lines(Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_THAT(errors[0], ::testing::StartsWith(testCase.error));
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_TRUE(displayErrorStarted());
        updater_test::fs::remove_all(downloadFolder());
        updater_test::fs::create_directories(downloadFolder());
    }
}

TEST_F(ReadyStrategyTest, FailedStartIsReportedAndStillExitsLaunching)
{
    writeStateFiles();
    startFailure = "Failed launching process.";
    startExitCode = -21;
    EXPECT_EQ(run("/updateStrategy=Ready /noElevationRequired"), -27);
    const auto errors = lines(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to launch updater for 'Move' strategy: Failed launching "
                                                 "process."));
    EXPECT_THAT(lines(Poco::Message::PRIO_INFORMATION),
                ::testing::Contains("Ready strategy determined that the update strategy 'Abandon' should proceed."));
    EXPECT_FALSE(displayErrorStarted());
}

/// The prefetched copy's check, with the recorder standing in for the copy: its exit code, and how
/// long it runs, are the copy's.
class VerifyUpdaterTest : public updater_test::UpdaterTest {
protected:
    VerifyUpdaterTest()
    {
        updater_test::fs::create_directories(folder());
        updater_test::fs::copy_file(testing_support::recorderPath(), folder() + "/ORVupdater.exe");
    }

    std::string folder() const { return path("desktop-orv-updater"); }
    updater_test::fs::path output() const { return scratch / "recording"; }

    testing_support::ScopedVariable recorderOutput{"ORV_RECORDER_OUTPUT", output().c_str()};
};

TEST_F(VerifyUpdaterTest, TheCopyPassesOnlyByEndingWithZeroWithinTheLimit)
{
    struct Case {
        const char* exitCode;
        const char* delay;
        bool passes;
    };
    const Case cases[] = {{"0", "0", true}, {"5", "0", false}, {"0", "300", true}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::string("exit code ") + testCase.exitCode + ", delay " + testCase.delay);
        testing_support::ScopedVariable exitCode{"ORV_RECORDER_EXIT_CODE", testCase.exitCode};
        testing_support::ScopedVariable delay{"ORV_RECORDER_DELAY_MS", testCase.delay};
        EXPECT_EQ(holvex::updater_metadata::verifyUpdaterWithin(folder(), "ORVupdater.exe", std::chrono::seconds(10)),
                  testCase.passes);
        const auto recording = testing_support::readRecording(output());
        ASSERT_TRUE(recording);
        EXPECT_EQ(recording->arguments, (std::vector<std::string>{folder() + "/ORVupdater.exe", "/verify"}));
    }
}

TEST_F(VerifyUpdaterTest, ACopyThatDoesNotEndIsEndedAtTheLimitAndFailsItsCheck)
{
    // A copy that hangs (a dialog nobody sees, a wait of its own) would hold the prefetch run, and
    // the updater's lock with it, for good.
    testing_support::ScopedVariable delay{"ORV_RECORDER_DELAY_MS", "20000"};
    const auto started = std::chrono::steady_clock::now();
    std::future<bool> verified = std::async(std::launch::async, [this] {
        return holvex::updater_metadata::verifyUpdaterWithin(folder(), "ORVupdater.exe", std::chrono::milliseconds(500));
    });
    ASSERT_EQ(verified.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the check still waits for the copy";
    EXPECT_FALSE(verified.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto recording = testing_support::readRecording(output());
    ASSERT_TRUE(recording);
    EXPECT_FALSE(holvex::process_launching::isProcessRunning(holvex::process_launching::Pid(static_cast<std::uint32_t>(recording->pid))));
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR),
                ::testing::Contains("The updater copy '" + folder() +
                                    "/ORVupdater.exe' did not end its check within 0.5 s; it is ended."));
}

} // namespace
