// platform/ProcessLauncher.h: starting processes of every kind and reporting their ends.

#include "platform/ProcessLauncher.h"

#include "oslayer/processes/Shell.h"
#include "oslayer/files/Shortcuts.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "platform/ProcessLauncherImpl.h"
#include "platform/tests/ProcessTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ToolRunner.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace holvex::process_launching;
using process_test_support::ProcessMachine;

/// A launcher whose idea of this process's elevation is fixed, with spies on its three signals.
class Launcher : public ::testing::Test {
protected:
    void makeLauncher(bool currentElevated)
    {
        // Qualified in full: another source of the unit brings a namespace of the same name into view.
        auto impl = std::make_unique<holvex::process_launching::internals::ProcessLauncherImpl>(
            [currentElevated] { return currentElevated; });
        launcher = std::make_unique<ProcessLauncher>(std::move(impl));
        launched = std::make_unique<QSignalSpy>(launcher.get(), &ProcessLauncher::processLaunched);
        terminated = std::make_unique<QSignalSpy>(launcher.get(), &ProcessLauncher::processTerminated);
        failed = std::make_unique<QSignalSpy>(launcher.get(), &ProcessLauncher::processFailed);
        ASSERT_TRUE(launched->isValid() && terminated->isValid() && failed->isValid());
    }

    StartInfo request(ElevationMode mode, ProcessArguments arguments = {}) const
    {
        StartInfo info;
        info.command = machine.program().string();
        info.arguments = std::move(arguments);
        info.initialDirectory = machine.folder().string();
        info.elevationMode = mode;
        return info;
    }

    void expectSignals(int launchedCount, int terminatedCount, int failedCount)
    {
        EXPECT_EQ(launched->count(), launchedCount);
        EXPECT_EQ(terminated->count(), terminatedCount);
        EXPECT_EQ(failed->count(), failedCount);
    }

    ProcessMachine machine;
    testing_support::LogCapture capture;
    std::unique_ptr<ProcessLauncher> launcher;
    std::unique_ptr<QSignalSpy> launched;
    std::unique_ptr<QSignalSpy> terminated;
    std::unique_ptr<QSignalSpy> failed;
};

TEST_F(Launcher, ArgumentsArriveByteExactThroughEveryKindOfStart)
{
    const std::string secret = "--token=s3cr3t-0123456789";
    const ProcessArguments arguments = {{"two words", false},    {"say \"hi\"", false}, {"trailing\\", false},
                                        {"space and tail \\", false}, {"", false},           {secret, true}};
    std::vector<std::string> expected{machine.program().string()};
    for (const auto& argument : arguments) {
        expected.push_back(argument.text);
    }
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Accept, 0});
    machine.seedDesktopShell();

    struct Case {
        ElevationMode mode;
        bool currentElevated;
        bool reportedElevated;
        uid_t uid;
    };
    const Case cases[] = {
        {ElevationMode::DontChange, false, false, ::getuid()},
        {ElevationMode::Elevate, false, true, ::getuid()},
        {ElevationMode::Deelevate, true, false, ProcessMachine::shellUid()},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(toString(entry.mode));
        std::filesystem::remove(machine.output());
        capture.clear();
        makeLauncher(entry.currentElevated);
        const LaunchedInfo result = launcher->launch(request(entry.mode, arguments));
        EXPECT_EQ(result.elevated, entry.reportedElevated);
        EXPECT_EQ(result.exitCode, 0);
        const auto recording = machine.waitForRecord();
        EXPECT_EQ(recording.arguments, expected);
        EXPECT_EQ(recording.pid, result.pid.value());
        EXPECT_EQ(recording.uid, entry.uid);
        expectSignals(1, 1, 0);
        EXPECT_FALSE(capture.contains(secret)) << "a sensitive argument is never logged whole";
        EXPECT_TRUE(capture.contains("--to...6789")) << capture.dump();
    }
    EXPECT_TRUE(capture.contains("Launching process '" + machine.program().string()
                                 + "' with arguments 'two words say \"hi\" trailing\\ space and tail \\  --to...6789'."))
        << capture.dump();
}

TEST_F(Launcher, RejectedExitCodeRaisesProcessErrorAndSignalsFailure)
{
    makeLauncher(false);
    const testing_support::ScopedVariable code("ORV_RECORDER_EXIT_CODE", "-1");
    StartInfo info = request(ElevationMode::DontChange);
    info.successRange = SuccessRange::Zero | SuccessRange::GreaterThanZero;
    try {
        launcher->launch(info);
        FAIL() << "no error";
    } catch (const ProcessError& error) {
        const auto pid = launched->at(0).at(0).value<LaunchedInfo>().pid;
        EXPECT_EQ(error.message(), fmt::format("Failed performing an operation upon the process ID {}. Which gave the "
                                               "exit code -1.\nSpecific Reason: The execution of '{}' exited with a "
                                               "failure code. The exit code was expected to be Zero|GreaterThanZero.",
                                               pid, info.command));
        EXPECT_EQ(error.exitCode(), -1);
    }
    expectSignals(1, 0, 1);
    EXPECT_EQ(failed->at(0).at(0).value<StartInfo>().command, info.command);
}

TEST_F(Launcher, AcceptedExitCodeIsReportedAndNotWaitingLeavesItZero)
{
    makeLauncher(false);
    const testing_support::ScopedVariable code("ORV_RECORDER_EXIT_CODE", "-27");
    StartInfo info = request(ElevationMode::DontChange);
    info.successRange = SuccessRange::LessThanZero;
    const LaunchedInfo result = launcher->launch(info);
    EXPECT_EQ(result.exitCode, -27);
    expectSignals(1, 1, 0);
    EXPECT_EQ(terminated->at(0).at(0).value<LaunchedInfo>().exitCode, -27);
    EXPECT_EQ(launched->at(0).at(0).value<LaunchedInfo>().exitCode, 0);

    info.waitForExit = false;
    const LaunchedInfo unwaited = launcher->launch(info);
    EXPECT_EQ(unwaited.exitCode, 0);
    EXPECT_NE(unwaited.pid, Pid(0));
    expectSignals(2, 1, 0);
}

TEST_F(Launcher, ThrowingTerminatedReceiverDoesNotFailTheLaunch)
{
    makeLauncher(false);
    QObject::connect(launcher.get(), &ProcessLauncher::processTerminated,
                     [](const LaunchedInfo&) { throw std::runtime_error("receiver broke"); });
    EXPECT_NO_THROW(launcher->launch(request(ElevationMode::DontChange)));
    EXPECT_TRUE(capture.contains("Error while handling processTerminated signal: receiver broke")) << capture.dump();
    expectSignals(1, 1, 0);
}

TEST_F(Launcher, DeclinedConsentFailsTheElevatedStart)
{
    makeLauncher(false);
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Decline, 0});
    try {
        launcher->launch(request(ElevationMode::Elevate));
        FAIL() << "no error";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.message(), "Failed launching process which requires elevation.");
    }
    EXPECT_TRUE(capture.contains("User refused elevation.")) << capture.dump();
    expectSignals(0, 0, 1);
    EXPECT_FALSE(std::filesystem::exists(machine.output()));
}

TEST_F(Launcher, RunAsAdminProgramStartedUnchangedTakesTheElevatedPath)
{
    const std::string layers =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    const auto seeded = testing_support::runTool({"registry", "import", "-"},
                                                 "[" + layers + "]\n\"" + machine.program().string()
                                                     + "\"=sz:\"~ RUNASADMIN\"\n");
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    for (const bool currentElevated : {false, true}) {
        SCOPED_TRACE(currentElevated ? "already elevated" : "through consent");
        makeLauncher(currentElevated);
        // Consent is asked only when this process is not elevated.
        oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Accept, 0});
        std::filesystem::remove(machine.output());
        const LaunchedInfo result = launcher->launch(request(ElevationMode::DontChange, {{"x y", false}}));
        EXPECT_TRUE(result.elevated);
        EXPECT_EQ(machine.waitForRecord().arguments, (std::vector<std::string>{machine.program().string(), "x y"}));
    }
    EXPECT_TRUE(capture.contains("Process is currently elevated will skip using UAC.")) << capture.dump();
}

TEST_F(Launcher, ShortcutInCapitalsStartsAsADocumentWithTheFirstArgumentOnly)
{
    makeLauncher(false);
    const auto link = machine.folder() / "GAME.LNK";
    ASSERT_TRUE(oslayer::writeShortcut(link.string(), {machine.program().string(), "--linked", ""}));
    StartInfo info = request(ElevationMode::DontChange, {{"--first", false}, {"--second", false}});
    info.command = link.string();
    const LaunchedInfo result = launcher->launch(info);
    EXPECT_FALSE(result.elevated);
    EXPECT_EQ(machine.waitForRecord().arguments,
              (std::vector<std::string>{machine.program().string(), "--linked", "--first"}));
}

TEST_F(Launcher, FailedStartsAndUnknownModesSignalFailure)
{
    makeLauncher(false);
    StartInfo missing = request(ElevationMode::DontChange);
    missing.command = (machine.folder() / "missing.exe").string();
    try {
        launcher->launch(missing);
        FAIL() << "no error";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.message(), "Failed launching process '" + missing.command + "', supplied error code: 2.");
    }
    EXPECT_THROW(launcher->launch(request(static_cast<ElevationMode>(4))), std::logic_error);

    machine.seedDesktopShell();
    oslayer::seedDesktopShell(std::nullopt);
    makeLauncher(true);
    try {
        launcher->launch(request(ElevationMode::Deelevate));
        FAIL() << "no error";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.message(), "Failed to launch process '" + machine.program().string() + "'.");
        EXPECT_NE(error.rootException().find("No desktop shell is present."), std::string::npos) << error.rootException();
    }
    expectSignals(0, 0, 1);
}

TEST_F(Launcher, KillEndsTheProcessALaunchWaitsFor)
{
    makeLauncher(false);
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "30000");
    std::promise<void> started;
    QObject::connect(launcher.get(), &ProcessLauncher::processLaunched, launcher.get(),
                     [&started](const LaunchedInfo&) { started.set_value(); }, Qt::DirectConnection);
    auto launch = std::async(std::launch::async, [this] { return launcher->launch(request(ElevationMode::DontChange)); });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto before = std::chrono::steady_clock::now();
    launcher->kill();
    try {
        launch.get();
        FAIL() << "a killed process is no success";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.exitCode(), 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    capture.clear();
    launcher->kill();
    EXPECT_TRUE(capture.contains("Did not kill process PID 0, as it's not running.")) << capture.dump();
}

TEST_F(Launcher, AKillBeforeTheWaitBeginsStillEndsTheLaunchAsKilled)
{
    makeLauncher(false);
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "30000");
    // Connected directly, the kill runs on the launching thread after the start and before the wait.
    QObject::connect(launcher.get(), &ProcessLauncher::processLaunched, launcher.get(),
                     [this](const LaunchedInfo&) { launcher->kill(); }, Qt::DirectConnection);
    const auto before = std::chrono::steady_clock::now();
    try {
        launcher->launch(request(ElevationMode::DontChange));
        FAIL() << "a killed process is no success";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.exitCode(), 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

} // namespace
