// oslayer/processes/Processes.h: started children, their command lines, exit codes and shortcuts.

#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/files/Shortcuts.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"

#include "testing/Recording.h"
#include "testing/ReusedProcessIds.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace oslayer;
using testing_support::Recording;

/// A machine root and the recorder's output file in it; the recorder's exit code and delay are set
/// per test.
class StartedRecorder : public ::testing::Test {
protected:
    // The same path goes to the children through outputVariable, so the recorder writes where the
    // tests look.
    std::filesystem::path output() const { return root.path() / "record"; }

    // In the opener test no process handle comes back, so waiting for the record is how that test
    // learns that the child has run.
    Recording waitForRecord() { return testing_support::expectRecording(output()); }

    // Gives the child 30 seconds to end, then reads its code. It uses EXPECT_ and not ASSERT_
    // because gtest's ASSERT_ macros need a function that returns void. A failed read is recorded
    // as a failure and returns 0. The handle stays open and is the caller's to close.
    std::uint32_t exitCodeAfterEnd(Handle process)
    {
        EXPECT_EQ(waitForSingleObject(process, 30000), WAIT_OBJECT_0);
        std::uint32_t code = 0;
        EXPECT_TRUE(getExitCodeProcess(process, code)) << getLastError();
        return code;
    }

    // Must stay the first member: outputVariable's initializer calls output(), which reads root,
    // and members are built in the order of declaration. They are destroyed in reverse, so the
    // variables go before the folder.
    testing_support::TemporaryMachineRoot root;
    testing_support::ScopedVariable outputVariable{"ORV_RECORDER_OUTPUT", output().c_str()};
    // These two carry no value by default. A test that needs a code or a delay puts its own
    // ScopedVariable over them, as a local that ends before the fixture does.
    testing_support::ScopedVariable exitVariable{"ORV_RECORDER_EXIT_CODE", nullptr};
    testing_support::ScopedVariable delayVariable{"ORV_RECORDER_DELAY_MS", nullptr};
};

// A round trip: the arguments are quoted into one command line, createProcess splits it again, and
// the argv the child recorded must equal the list at the start.
TEST_F(StartedRecorder, CommandLineIsSplitByWindowsRulesIntoTheChildsArgv)
{
    // Each entry strains one quoting rule: a space, inner quotes, a backslash at the end, a space
    // together with a backslash at the end (which Windows rules double before a closing quote), an
    // empty argument that vanishes unless quoted, and backslashes with no quote after them, which
    // stay as they are.
    const std::vector<std::string> arguments = {"two words", "say \"hi\"", "trailing\\", "with space\\", "", "a\\\\b"};
    const std::string recorder = testing_support::recorderPath();
    std::string commandLine = quoteProgram(recorder);
    for (const auto& argument : arguments) {
        commandLine += ' ' + quoteArgument(argument);
    }
    ProcessInformation started;
    // The program name is left empty, so it has to come from the first word of the command line.
    ASSERT_TRUE(createProcess("", commandLine, root.path().string(), started)) << getLastError();
    EXPECT_EQ(getProcessId(started.process), started.processId);
    EXPECT_EQ(exitCodeAfterEnd(started.process), 0u);
    const Recording recording = waitForRecord();
    // The child records its whole argv, so the program comes first and the six arguments after it.
    std::vector<std::string> expected{recorder};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(recording.arguments, expected);
    EXPECT_EQ(recording.workingDirectory, root.path().string());
    EXPECT_TRUE(closeHandle(started.process));

    // A program that does not exist fails in the call itself, with an error code, and not later as
    // the exit code of a child.
    EXPECT_FALSE(createProcess("", "\"/nonexistent/program\" x", "", started));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(StartedRecorder, EndedChildStaysReachableByIdUntilAskedAndNoHandleIsOpen)
{
    // An exit status is one byte on Linux: -27 leaves the child as 229, and the layer must extend
    // the sign to give -27 back.
    const testing_support::ScopedVariable code("ORV_RECORDER_EXIT_CODE", "-27");
    // Once every handle is closed the child is reaped, and the kernel may give its id to another
    // process (tests running beside this one do so on purpose, through ns_last_pid); the id then
    // names that process, as the layer's header says. A round where that happened says nothing of
    // the kept state and is run again.
    for (int round = 0; round < 5; ++round) {
        const Handle child = startProcess(testing_support::recorderPath(), {}, "");
        ASSERT_NE(child, NULL_HANDLE);
        const ProcessId id = getProcessId(child);
        EXPECT_EQ(waitForSingleObject(child, 30000), WAIT_OBJECT_0);
        ASSERT_TRUE(closeHandle(child));
        // Meaningful only after the child has been reaped: from then on, an id in use belongs to
        // some other process.
        const auto givenAgain = [id] { return testing_support::processIdInUse(static_cast<pid_t>(id)); };
        // The exit code read through a handle opened by the id, or nothing when another process
        // has the id now.
        const auto exitCodeById = [&](Handle& opened) -> std::optional<std::int32_t> {
            // The handle goes out through the reference, so the caller can close it even when the
            // result is nothing.
            opened = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id);
            std::uint32_t exitCode = 0;
            // The code is asked for only when the open worked; otherwise exitCode keeps its 0 and
            // read is false. The id is looked at after this, so a process that took it before the
            // read and still runs is noticed and its answer thrown away.
            const bool read = opened != NULL_HANDLE && getExitCodeProcess(opened, exitCode);
            if (givenAgain()) {
                return std::nullopt;
            }
            EXPECT_NE(opened, NULL_HANDLE) << getLastError();
            EXPECT_TRUE(read);
            return static_cast<std::int32_t>(exitCode);
        };

        // Every handle is closed and the process reaped: its id still reaches the exit code...
        Handle again = NULL_HANDLE;
        // This handle stays open through the next steps, because the second lookup has to happen
        // while one is open.
        const auto first = exitCodeById(again);
        if (!first) {
            closeHandle(again);
            continue;
        }
        EXPECT_EQ(*first, -27);
        // ... and, as on Windows, while a handle to it is open, also once the code was asked for.
        Handle whileOpen = NULL_HANDLE;
        const auto second = exitCodeById(whileOpen);
        if (!second) {
            closeHandle(whileOpen);
            closeHandle(again);
            continue;
        }
        EXPECT_EQ(*second, -27);
        ASSERT_TRUE(closeHandle(whileOpen));
        std::uint32_t exitCode = 0;
        // The newer handle is closed by now; the older one must still give the code after it was
        // read twice.
        ASSERT_TRUE(getExitCodeProcess(again, exitCode));
        EXPECT_EQ(static_cast<std::int32_t>(exitCode), -27);
        // Asked for and no handle left: the id names nothing any more.
        ASSERT_TRUE(closeHandle(again));
        const Handle none = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id);
        // When the open fails, the null test decides alone and givenAgain() is not called, so
        // nothing comes between openProcess and the getLastError() below. A handle that did open
        // without another process holding the id falls through and fails the test.
        if (none != NULL_HANDLE && givenAgain()) {
            closeHandle(none);
            continue;
        }
        EXPECT_EQ(none, NULL_HANDLE);
        EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
        // One undisturbed round proves the point; the loop is there just for rounds spoilt by a
        // reused id.
        return;
    }
    GTEST_SKIP() << "the child's id was given to another process in every round";
}

TEST_F(StartedRecorder, TerminatedChildReadsTheGivenCodeAndCannotBeEndedTwice)
{
    // Twenty seconds keep the child running while the test tries both handles on it, so the first
    // refusal cannot come from a child that has already ended.
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "20000");
    const Handle child = startProcess(testing_support::recorderPath(), {}, "");
    ASSERT_NE(child, NULL_HANDLE);
    // Names the same process but without the terminate right. The refusal below therefore comes
    // from the rights of the handle, since the start's own handle succeeds right after.
    const Handle queryOnly = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, getProcessId(child));
    EXPECT_FALSE(terminateProcess(queryOnly, 1));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    closeHandle(queryOnly);

    ASSERT_TRUE(terminateProcess(child, 77)) << getLastError();
    // The code is the 77 that was passed in, not the 137 (128 + SIGKILL) that a kill from outside
    // the layer reads as.
    EXPECT_EQ(exitCodeAfterEnd(child), 77u);
    EXPECT_FALSE(terminateProcess(child, 1));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    closeHandle(child);
}

TEST_F(StartedRecorder, ImagePathOfAReplacedProgramHasNoDeletedSuffix)
{
    // A private copy, because the test deletes the program while it runs.
    const auto copy = root.path() / "copy of recorder";
    std::filesystem::copy_file(testing_support::recorderPath(), copy);
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "20000");
    const Handle child = startProcess(copy.string(), {}, "");
    ASSERT_NE(child, NULL_HANDLE);
    // The record shows that the child is already running from the copy. Removing the file earlier
    // could make the start itself fail.
    ASSERT_TRUE(testing_support::waitForRecording(output()));
    // From here on Linux shows the process's /proc exe link with " (deleted)" at its end, which
    // the layer has to take off.
    std::filesystem::remove(copy);

    std::string path;
    ASSERT_TRUE(queryFullProcessImageName(child, path)) << getLastError();
    EXPECT_EQ(path, copy.string());
    ASSERT_TRUE(terminateProcess(child, 1));
    // Called for its wait; the code itself does not matter here.
    exitCodeAfterEnd(child);
    // An ended process still tells the program it ran.
    ASSERT_TRUE(queryFullProcessImageName(child, path));
    EXPECT_EQ(path, copy.string());
    closeHandle(child);

    std::string own;
    // For the running test both routes, the module name and the process image name, must give the
    // same path.
    ASSERT_GT(getModuleFileName(own), 0u);
    ASSERT_TRUE(queryFullProcessImageName(getCurrentProcess(), path));
    EXPECT_EQ(path, own);
}

TEST_F(StartedRecorder, ShortcutStartsItsTargetWithItsArgumentsThenTheParameters)
{
    const auto folder = root.path() / "link folder";
    std::filesystem::create_directories(folder);
    // The extension is in capitals on purpose: the shell has to take it for a shortcut all the
    // same.
    const auto link = root.path() / "Game.LNK";
    // The fields are the target, its arguments as one unsplit text, and the working folder.
    ASSERT_TRUE(writeShortcut(link.string(), {testing_support::recorderPath(), R"(--from-link "a b")", folder.string()}));
    Shortcut read;
    ASSERT_TRUE(readShortcut(link.string(), read));
    EXPECT_EQ(read.arguments, R"(--from-link "a b")");

    ShellExecuteInfo info;
    // Asks for the process handle to be left in info.process, which the test then waits on and
    // closes.
    info.mask = SEE_MASK_NOCLOSEPROCESS;
    info.file = link.string();
    info.parameters = R"("extra one")";
    ASSERT_TRUE(shellExecuteEx(info)) << getLastError();
    EXPECT_EQ(exitCodeAfterEnd(info.process), 0u);
    closeHandle(info.process);
    const Recording recording = waitForRecord();
    // The shortcut's text splits into two arguments and the parameters add a third after them:
    // --from-link, a b, extra one.
    EXPECT_EQ(recording.arguments,
              (std::vector<std::string>{testing_support::recorderPath(), "--from-link", "a b", "extra one"}));
    // The call names no folder of its own, so the one stored in the shortcut applies.
    EXPECT_EQ(recording.workingDirectory, folder.string());

    EXPECT_FALSE(writeShortcut(link.string(), {"/bin/true", "line\nbreak", ""}));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    const auto notALink = root.path() / "text.lnk";
    // A text file under a shortcut's name: the content decides whether it can be read as one, not
    // the extension.
    std::filesystem::copy_file("/etc/hostname", notALink);
    EXPECT_FALSE(readShortcut(notALink.string(), read));
    EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);
}

TEST_F(StartedRecorder, AShortcutThatIsAPipeIsRefusedWithoutWaitingForAWriter)
{
    // Another program may put a pipe where a shortcut is looked for: reading it must not wait for
    // a writer, neither when the shortcut is read nor when the shell is asked to start it.
    const auto pipe = root.path() / "Game.lnk";
    // The mode lets this user read and write the pipe, so a refusal cannot be put down to missing
    // permissions.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"readShortcut", [&] {
             Shortcut read;
             return readShortcut(pipe.string(), read);
         }},
        {"shellExecuteEx", [&] {
             ShellExecuteInfo info;
             info.file = pipe.string();
             return shellExecuteEx(info);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The call runs on a thread of its own, so one that blocks cannot hang the test. The last
        // error is read on that same thread, straight after the call. The name is captured as
        // &call = call because C++17 does not let a lambda capture a structured binding directly.
        auto started = std::async(std::launch::async, [&call = call] {
            const bool done = call();
            return std::make_pair(done, getLastError());
        });
        if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the call waits for a writer of the pipe";
            // A writer that comes and goes ends the wait, and the read after it.
            ::close(::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            // The task refers to locals of this test, so it has to be over before the loop goes
            // on.
            started.wait();
            continue;
        }
        EXPECT_EQ(started.get(), std::make_pair(false, ERROR_CANT_ACCESS_FILE));
    }
}

TEST_F(StartedRecorder, OpeningAFolderOrDocumentRunsTheOpenerNeverTheFile)
{
    // Makes the recorder the program that opens things, so what the shell hands to an opener shows
    // up as a recording.
    seedShellOpener(testing_support::recorderPath());
    const auto document = root.path() / "script.sh";
    {
        // If the script were run, it would leave a file named "ran" behind, which is looked for
        // after the loop. The temporary stream closes at the end of the statement, so the text is
        // on disk before the shell is asked.
        std::ofstream(document) << "#!/bin/sh\ntouch '" << (root.path() / "ran").string() << "'\n";
    }
    std::filesystem::permissions(document, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    for (const auto& opened : {root.path(), document}) {
        SCOPED_TRACE(opened.string());
        // Removes the record of the round before, which waitForRecord() could otherwise take for
        // the new one.
        std::filesystem::remove(output());
        // As with the Windows call, a result above 32 means success and lower values are error
        // codes. Below, 2 stands for a file that is not found and 31 for a verb with nothing
        // registered to handle it.
        EXPECT_GT(shellExecute(NULL_HANDLE, "open", opened.string(), "", "", SW_SHOWNORMAL), 32u);
        const Recording recording = waitForRecord();
        EXPECT_EQ(recording.arguments, (std::vector<std::string>{testing_support::recorderPath(), opened.string()}));
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "ran"));
    EXPECT_EQ(shellExecute(NULL_HANDLE, "open", (root.path() / "missing").string(), "", "", SW_SHOWNORMAL), 2u);
    EXPECT_EQ(shellExecute(NULL_HANDLE, "print", root.path().string(), "", "", SW_SHOWNORMAL), 31u);
}

TEST_F(StartedRecorder, ProgramStartedThroughRunasIsElevatedAlsoWhenOpenedById)
{
    // The test's own process counts as not elevated, so an elevated child can owe that to the verb
    // alone.
    seedCurrentProcessElevated(false);
    const testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "20000");
    // Opens and closes its own token per call. It returns a value, so it too has to use EXPECT_.
    const auto elevation = [](Handle process) {
        Handle token = NULL_HANDLE;
        EXPECT_TRUE(openProcessToken(process, TOKEN_QUERY, token));
        TokenElevationInformation information;
        std::uint32_t size = 0;
        EXPECT_TRUE(getTokenInformation(token, TokenElevation, &information, sizeof information, size));
        closeHandle(token);
        return information.tokenIsElevated;
    };
    // The second verb is the counter-example: without it, a layer that marked each child as
    // elevated would pass.
    for (const std::string verb : {"runas", "open"}) {
        SCOPED_TRACE(verb);
        ShellExecuteInfo info;
        info.mask = SEE_MASK_NOCLOSEPROCESS;
        info.verb = verb;
        info.file = testing_support::recorderPath();
        ASSERT_TRUE(shellExecuteEx(info)) << getLastError();
        // A second handle, made from the id, shows that the elevation belongs to the process and
        // not to the handle the shell returned.
        const Handle byId = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, getProcessId(info.process));
        EXPECT_EQ(elevation(info.process), verb == "runas" ? 1u : 0u);
        EXPECT_EQ(elevation(byId), verb == "runas" ? 1u : 0u);
        // The delay would keep the child running for 20 seconds, so it is ended here.
        EXPECT_TRUE(terminateProcess(info.process, 1));
        closeHandle(byId);
        closeHandle(info.process);
    }
}

TEST_F(StartedRecorder, DesktopShellTokenStartsAsTheShellsUser)
{
    EXPECT_EQ(getShellWindow(), NULL_WINDOW) << "no shell unless seeded";
    // As root the child drops to the shell user's ids (nobody); another user cannot change ids.
    const bool root_ = ::geteuid() == 0;
    const uid_t shellUid = root_ ? 65534 : ::getuid();
    ProcessRecord shell;
    // The shell is just a seeded record; seedDesktopShell ties the window to it by this id.
    shell.processId = 4321;
    shell.exeFile = "explorer.exe";
    shell.userSid = sidForUid(shellUid);
    seedProcess(shell);
    seedDesktopShell(4321);

    const Window window = getShellWindow();
    ASSERT_NE(window, NULL_WINDOW);
    ProcessId shellPid = 0;
    // The result is the window's thread id, where 0 means failure; the process id comes back
    // through the pointer.
    EXPECT_NE(getWindowThreadProcessId(window, &shellPid), 0u);
    EXPECT_EQ(shellPid, 4321u);

    // The child writes where the shell's user may write, and runs a program that user may run.
    std::filesystem::permissions(root.path(), std::filesystem::perms::all);
    const auto program = root.path() / "recorder";
    std::filesystem::copy_file(testing_support::recorderPath(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                              | std::filesystem::perms::group_exec | std::filesystem::perms::others_read
                                              | std::filesystem::perms::others_exec);

    const Handle shellProcess = openProcess(PROCESS_QUERY_INFORMATION, false, 4321);
    Handle token = NULL_HANDLE;
    // The path to a start as another user: open the shell's process, open its token, duplicate
    // that into a primary token, start with the duplicate. This token carries nothing but the
    // right to be duplicated, so the first start below is refused.
    ASSERT_TRUE(openProcessToken(shellProcess, TOKEN_DUPLICATE, token));
    ProcessInformation started;
    EXPECT_FALSE(createProcessWithToken(token, 0, program.string(), "x", 0, nullptr, "", started));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED) << "the token needs query and primary-assignment rights";
    Handle primary = NULL_HANDLE;
    // The duplicate may ask for rights its source lacks; the start needs query and assign-primary.
    ASSERT_TRUE(duplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                                 SecurityImpersonation, TokenPrimary, primary));
    ASSERT_TRUE(createProcessWithToken(primary, 0, program.string(), quoteProgram(program.string()) + R"( "a b" c\)", 0,
                                       nullptr, root.path().string(), started))
        << getLastError();
    EXPECT_EQ(exitCodeAfterEnd(started.process), 0u);
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{program.string(), "a b", "c\\"}));
    EXPECT_EQ(recording.uid, shellUid);
    EXPECT_EQ(recording.workingDirectory, root.path().string());
    for (Handle handle : {started.process, primary, token, shellProcess}) {
        closeHandle(handle);
    }

    // Takes the shell away again; the window value kept from before must then be refused as
    // invalid.
    seedDesktopShell(std::nullopt);
    EXPECT_EQ(getShellWindow(), NULL_WINDOW);
    EXPECT_EQ(getWindowThreadProcessId(window, &shellPid), 0u);
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// Run by the test below with the thread-start-failure library preloaded.
TEST(ProcessStartWithoutThreads, DISABLED_AStartWhoseWatcherCannotStartLeavesNoChildRunning)
{
    // Looks the function up among the libraries already loaded. It is found when the library was
    // preloaded and is null in an ordinary run, which the next line turns into a failure.
    const auto failLaterThreadStarts = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "orvFailLaterThreadStarts"));
    ASSERT_NE(failLaterThreadStarts, nullptr);
    // Called directly before the start under test, so that gtest's own work and the lookup come
    // before it.
    failLaterThreadStarts();
    EXPECT_EQ(startProcess("/bin/sleep", {"5"}, ""), NULL_HANDLE);
    // A failed start is one that left nothing running: no child of this process remains.
    int status = 0;
    // With WNOHANG, 0 would mean that a child still runs and a positive value that an ended one
    // was left unreaped. The -1 with ECHILD means there is no child of either kind. The 5 second
    // sleep is long enough for one left running to be seen.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessStartWithoutThreads, AStartWhoseWatcherCannotStartLeavesNoChildRunning)
{
    // Runs the disabled test above by its full name in a separate process, so that failing thread
    // starts cannot disturb the other tests in this one.
    const auto run = testing_support::runChildTest(
        "ProcessStartWithoutThreads.DISABLED_AStartWhoseWatcherCannotStartLeavesNoChildRunning",
        std::filesystem::path(ORV_THREAD_START_FAILURE).string());
    EXPECT_TRUE(run.passed) << run.output;
}

} // namespace
