// platform/ProcessQueries.h: running, ending, paths, identity and elevation of processes.

#include "platform/ProcessQueries.h"

#include "oslayer/processes/Shell.h"
#include "oslayer/files/Shortcuts.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "platform/tests/ProcessTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace holvex::process_launching;
using process_test_support::ProcessMachine;

/// A process id that no host gives out (pids stay below 2^22).
constexpr std::uint32_t missingPid = 0x7FFFFFF0;

std::string thrownMessage(const std::function<void()>& action)
{
    try {
        action();
    } catch (const holvex::error_handling::TracedError& error) {
        return error.message();
    }
    return "<nothing thrown>";
}

class ProcessQueries : public ::testing::Test {
protected:
    ProcessMachine machine;
    testing_support::LogCapture capture;
};

TEST_F(ProcessQueries, ChildEndingWithMinus27IsRunningThenEndedWithItsCode)
{
    const testing_support::ScopedVariable code("ORV_RECORDER_EXIT_CODE", "-27");
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "300");
    const auto before = std::chrono::steady_clock::now();
    // The starter keeps its handle, as a launcher does; every query here goes by the id alone.
    const oslayer::Handle started = oslayer::startProcess(machine.program().string(), {}, "");
    ASSERT_NE(started, oslayer::NULL_HANDLE);
    const Pid pid(oslayer::getProcessId(started));

    EXPECT_TRUE(isProcessRunning(pid));
    EXPECT_TRUE(testing_support::waitUntil([&] { return !isProcessRunning(pid); }, std::chrono::seconds(10)))
        << "the recorder " << pid << " did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_FALSE(isProcessRunning(pid));
    // Having asked whether it runs does not lose the exit code while a handle is open.
    const auto exitCode = waitForExitCode(pid);
    ASSERT_TRUE(exitCode) << capture.dump();
    EXPECT_EQ(*exitCode, -27);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    // Once the last handle is closed the ended process is gone.
    oslayer::closeHandle(started);
    EXPECT_FALSE(isProcessRunning(pid));
    EXPECT_FALSE(waitForExitCode(pid));
    EXPECT_TRUE(capture.contains("Failed getting process exit code: error 87; process may have already exited."));
}

// A question asked by id just as a started process ends sees it end: its exit code stays known
// while its starter holds it, however the question and the end interleave.
TEST_F(ProcessQueries, AskingWhetherAChildRunsAsItEndsKeepsItsExitCode)
{
    const testing_support::ScopedVariable code("ORV_RECORDER_EXIT_CODE", "-27");
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const oslayer::Handle started = oslayer::startProcess(machine.program().string(), {}, "");
        ASSERT_NE(started, oslayer::NULL_HANDLE);
        const Pid pid(oslayer::getProcessId(started));
        while (isProcessRunning(pid)) {
        }
        const auto exitCode = waitForExitCode(pid);
        EXPECT_TRUE(exitCode && *exitCode == -27) << capture.dump();
        oslayer::closeHandle(started);
    }
}

TEST_F(ProcessQueries, RunningAnswersAndTheirLogLines)
{
    EXPECT_FALSE(isProcessRunning(Pid(missingPid)));
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    oslayer::ProcessRecord guarded;
    guarded.processId = missingPid - 1;
    guarded.exeFile = "guarded.exe";
    oslayer::seedProcess(guarded);
    ASSERT_TRUE(oslayer::seedProcessFailure(guarded.processId, "openProcess", oslayer::ERROR_ACCESS_DENIED));
    EXPECT_TRUE(isProcessRunning(Pid(guarded.processId)));
    EXPECT_TRUE(capture.contains("Could not open process while getting arguments (PID: 2147483631), error code 5."))
        << capture.dump();
    EXPECT_TRUE(isProcessRunning(currentProcessId()));
}

TEST_F(ProcessQueries, PathsOfThisProcessAndTheirFailures)
{
    const std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(currentProcessPath(), own);
    EXPECT_EQ(processPath(currentProcessId()), own);

    EXPECT_EQ(thrownMessage([] { processPath(Pid(missingPid)); }),
              "The process 2147483632 no longer exists.\nSpecific Reason: Will not proceed with process path determination.");
    EXPECT_THROW(processPath(Pid(missingPid)), NonExistentProcessError);
    oslayer::ProcessRecord seeded;
    seeded.processId = missingPid - 2;
    seeded.exeFile = "seeded.exe";
    oslayer::seedProcess(seeded);
    EXPECT_EQ(thrownMessage([&] { processPath(Pid(seeded.processId)); }),
              "Failed to find the valid path for the process: 2147483630. Error: 50");
}

TEST_F(ProcessQueries, AProcessIdentityIsTheSameAtEachAskWhileItRunsAndThereIsNoneOnceItEnded)
{
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "600000");
    const oslayer::Handle started = oslayer::startProcess(machine.program().string(), {}, "");
    ASSERT_NE(started, oslayer::NULL_HANDLE);
    const Pid pid(oslayer::getProcessId(started));

    const auto first = processIdentity(pid);
    ASSERT_TRUE(first.hasValue());
    EXPECT_EQ(first->programPath, std::filesystem::canonical(machine.program()).string());
    EXPECT_EQ(first->userSid, oslayer::sidForUid(::getuid()));
    EXPECT_NE(first->creationTime, 0U);
    const auto again = processIdentity(pid);
    ASSERT_TRUE(again.hasValue());
    EXPECT_EQ(again->creationTime, first->creationTime);
    EXPECT_EQ(again->userSid, first->userSid);
    const auto own = processIdentity(currentProcessId());
    ASSERT_TRUE(own.hasValue());
    EXPECT_EQ(own->programPath, currentProcessPath());
    EXPECT_NE(own->creationTime, first->creationTime);

    EXPECT_FALSE(processIdentity(Pid(missingPid)).hasValue());
    oslayer::ProcessRecord seeded;
    seeded.processId = missingPid - 3;
    seeded.exeFile = "seeded.exe";
    oslayer::seedProcess(seeded);
    EXPECT_FALSE(processIdentity(Pid(seeded.processId)).hasValue()) << "a seeded process has no program path";

    // Ended, while the starter's handle still holds its exit state.
    ASSERT_TRUE(oslayer::terminateProcess(started, 1));
    ASSERT_EQ(oslayer::waitForSingleObject(started, 30000), oslayer::WAIT_OBJECT_0);
    EXPECT_FALSE(processIdentity(pid).hasValue());
    oslayer::closeHandle(started);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(ProcessQueries, ElevationIsCachedForTheLast256ProcessesInRingOrder)
{
    constexpr std::uint32_t first = 0x70000000;
    for (std::uint32_t index = 0; index <= 256; ++index) {
        oslayer::ProcessRecord record;
        record.processId = first + index;
        record.exeFile = "p.exe";
        record.elevated = index % 2 == 1;
        oslayer::seedProcess(record);
    }
    for (std::uint32_t index = 0; index < 256; ++index) {
        EXPECT_EQ(isProcessElevated(Pid(first + index)), index % 2 == 1);
    }
    EXPECT_FALSE(isProcessElevated(Pid(first))); // a hit: the first slot is the newest now
    EXPECT_FALSE(isProcessElevated(Pid(first + 256))); // replaces the oldest: the second slot
    // Cached answers need no token; the replaced one does.
    for (const std::uint32_t pid : {first, first + 1, first + 2}) {
        ASSERT_TRUE(oslayer::seedProcessFailure(pid, "openProcessToken", oslayer::ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(isProcessElevated(Pid(first)));
    EXPECT_FALSE(isProcessElevated(Pid(first + 2)));
    EXPECT_EQ(thrownMessage([] { isProcessElevated(Pid(first + 1)); }),
              "Failed to open a process token during elevation check for process 1879048193, error code 5.");

    // A vanished process leaves no answer behind: its id asks the token again when it reappears.
    ASSERT_TRUE(oslayer::unseedProcess(first + 3));
    EXPECT_EQ(thrownMessage([] { isProcessElevated(Pid(first + 3)); }),
              "The process 1879048195 no longer exists.\nSpecific Reason: Will not proceed with process elevation "
              "determination.");
    oslayer::ProcessRecord back;
    back.processId = first + 3;
    back.exeFile = "p.exe";
    back.elevated = false;
    oslayer::seedProcess(back);
    EXPECT_FALSE(isProcessElevated(Pid(first + 3)));
}

TEST_F(ProcessQueries, DesktopShellStartFailsWithoutAShell)
{
    EXPECT_EQ(thrownMessage([&] { startWithDesktopShellToken(machine.program().string(), "", ""); }),
              "No desktop shell is present.");
    oslayer::seedDesktopShell(0);
    EXPECT_EQ(thrownMessage([&] { startWithDesktopShellToken(machine.program().string(), "", ""); }),
              "Unable to get PID of desktop shell.");
}

TEST_F(ProcessQueries, DocumentStartNeverThrowsAndHidesSensitiveArguments)
{
    const auto link = machine.folder() / "Updater.lnk";
    ASSERT_TRUE(oslayer::writeShortcut(link.string(), {machine.program().string(), "--linked", ""}));
    const Pid pid = launchDocument(link.string(), {"--secret=abcdefghijkl", true}, machine.folder().string());
    ASSERT_NE(pid, Pid(0));
    const auto recording = machine.waitForRecord();
    EXPECT_EQ(recording.arguments,
              (std::vector<std::string>{machine.program().string(), "--linked", "--secret=abcdefghijkl"}));
    EXPECT_EQ(recording.pid, pid.value());
    EXPECT_TRUE(capture.contains("Successfully launched document='" + link.string() + "' with arguments='--se...ijkl'"))
        << capture.dump();

    const auto missing = machine.folder() / "missing.lnk";
    EXPECT_EQ(launchDocument(missing.string(), {"--x", false}, ""), Pid(0));
    EXPECT_TRUE(capture.contains("Failed to launch document='" + missing.string()
                                 + "' with arguments='--x', workingDir='', error code='2'."))
        << capture.dump();
}

TEST_F(ProcessQueries, OpenPathShowsTheNearestFolderAndNeverRunsAFile)
{
    oslayer::seedShellOpener(machine.program().string());
    const auto folder = machine.folder() / "Goodies";
    std::filesystem::create_directories(folder);
    const auto script = folder / "run.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (machine.folder() / "ran").string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    struct Case {
        std::filesystem::path given;
        std::filesystem::path opened;
    };
    const Case cases[] = {
        {folder, folder},
        {script, folder},
        {folder / "a" / "b" / "c" / "file.txt", folder},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.given.string());
        std::filesystem::remove(machine.output());
        openPath(entry.given.string());
        EXPECT_EQ(machine.waitForRecord().arguments,
                  (std::vector<std::string>{machine.program().string(), entry.opened.string()}));
    }
    EXPECT_FALSE(std::filesystem::exists(machine.folder() / "ran"));

    std::filesystem::remove(machine.output());
    const std::string tooDeep = (folder / "1" / "2" / "3" / "4" / "5" / "6").string();
    capture.clear();
    openPath(tooDeep);
    EXPECT_EQ(capture.lines().size(), 1u) << capture.dump();
    EXPECT_TRUE(capture.contains("Invalid path passed: '" + tooDeep + "'."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(machine.output()));
}

} // namespace
