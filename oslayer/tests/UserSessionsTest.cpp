// User sessions, their tokens and environments, and elevation in the OS layer.

#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/Memory.h"
#include "oslayer/MemoryInternal.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/processes/UserSessions.h"
#include "oslayer/processes/UserSessionsInternal.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/seeds/UserSeeds.h"

#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace oslayer;
using testing_support::Recording;

/// The SIDs of a token's groups, in order.
std::vector<std::string> groupsOf(Handle token)
{
    // Asks for the size first: with no buffer the call must fail with ERROR_INSUFFICIENT_BUFFER
    // and leave the byte count in needed, which then sizes the buffer for the second call.
    std::uint32_t needed = 0;
    EXPECT_FALSE(getTokenInformation(token, TokenGroups, nullptr, 0, needed));
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> buffer(needed);
    EXPECT_TRUE(getTokenInformation(token, TokenGroups, buffer.data(), needed, needed)) << getLastError();
    // A view into buffer, not a copy, so buffer has to stay alive and unchanged until the loop is
    // done.
    const auto* groups = reinterpret_cast<const TokenGroupsInformation*>(buffer.data());
    std::vector<std::string> names;
    for (std::uint32_t index = 0; index < groups->groupCount; ++index) {
        char* text = nullptr;
        EXPECT_TRUE(convertSidToStringSid(groups->groups[index].sid, text));
        names.emplace_back(text);
        // The converted text belongs to the caller. emplace_back has copied it by now, so freeing
        // it leaves the names intact.
        localFree(text);
    }
    return names;
}

// Needs no size query, unlike groupsOf, because the answer is a structure of fixed size. The flag
// is a number, and a nonzero value counts as elevated.
bool elevationOf(Handle token)
{
    TokenElevationInformation elevation;
    std::uint32_t length = 0;
    EXPECT_TRUE(getTokenInformation(token, TokenElevation, &elevation, sizeof elevation, length));
    return elevation.tokenIsElevated != 0;
}

// Uses one fixed buffer of 256 bytes in place of the size query in groupsOf; a user entry that
// needed more would show as a failed expectation. The SID is reached through the buffer, so it is
// converted to text before the buffer goes.
std::string userOf(Handle token)
{
    std::vector<std::uint8_t> buffer(256);
    std::uint32_t length = 0;
    EXPECT_TRUE(getTokenInformation(token, TokenUser, buffer.data(), 256, length)) << getLastError();
    char* text = nullptr;
    EXPECT_TRUE(convertSidToStringSid(reinterpret_cast<TokenUserInformation*>(buffer.data())->user.sid, text));
    std::string user = text;
    localFree(text);
    return user;
}

/// A machine whose console user is this host's account with a split administrator token, and a
/// recorder whose output lands in the machine root.
class UserSessions : public ::testing::Test {
protected:
    // Seeds session 1 with a standard user whose linked identity is the elevated one. The process
    // itself is seeded as elevated first, because wtsQueryUserToken refuses other callers with
    // ERROR_PRIVILEGE_NOT_HELD.
    void SetUp() override
    {
        seedCurrentProcessElevated(true);
        SessionUser user;
        user.userSid = sidForUid(::getuid());
        user.groups = {usersGroupSid, "S-1-5-32-551"};
        // The linked identity has to exist before its fields can be set through the arrow below.
        // It differs from the user's own identity in two ways the tests look for: the elevated
        // flag and the administrators group.
        user.linked = TokenIdentity{};
        user.linked->elevated = true;
        user.linked->groups = {usersGroupSid, administratorsGroupSid};
        seedSessionUser(1, user);
        // A child started with the user's block does not inherit the test's variables, so the
        // recorder's output path has to be seeded here too. The accented greeting shows whether
        // text outside ASCII survives the way into the block and on to the child.
        seedUserEnvironment(user.userSid, {{"ORV_RECORDER_OUTPUT", output().string()}, {"GREETING", "héllo wörld"}});
    }

    std::filesystem::path output() const { return root.path() / "record"; }

    // Works on the single path output(). A test that starts several recorders must remove the file
    // between starts, or an earlier record could be taken for a later one.
    Recording waitForRecord() { return testing_support::expectRecording(output()); }

    // Opens the token of the user seeded in SetUp for session 1. The caller owns the handle and
    // has to close it.
    Handle sessionToken()
    {
        Handle token = NULL_HANDLE;
        EXPECT_TRUE(wtsQueryUserToken(1, token)) << getLastError();
        return token;
    }

    // Declared ahead of the variables because the initialiser of recorderOutput calls output(),
    // which needs root. Members are destroyed in reverse order, so the variables go before the
    // directory they point into.
    testing_support::TemporaryMachineRoot root;
    testing_support::ScopedVariable account{processAccountVariable, nullptr};
    // A marker that exists only in the test process. A child of a user token must not have it,
    // while a service's process does, which tells the two kinds of environment apart.
    testing_support::ScopedVariable test{"ORV_ONLY_IN_THE_TEST", "1"};
    // Gives the output path to programs that inherit the test's own environment; those started
    // with a user's block get it from the seeded user environment instead.
    testing_support::ScopedVariable recorderOutput{"ORV_RECORDER_OUTPUT", output().c_str()};
};

// Follows the link from the filtered token to the full one and compares user, groups and elevation
// against what SetUp seeded, then checks where the link ends and what the full token may not do.
TEST_F(UserSessions, SessionTokenCarriesSeededGroupsAndItsLinkedFullToken)
{
    const Handle token = sessionToken();
    EXPECT_EQ(userOf(token), sidForUid(::getuid()));
    EXPECT_EQ(groupsOf(token), (std::vector<std::string>{usersGroupSid, "S-1-5-32-551"}));
    EXPECT_FALSE(elevationOf(token));

    // The answer holds a handle of its own, so the linked token is closed separately from the
    // session token at the end.
    TokenLinkedTokenInformation linked;
    std::uint32_t length = 0;
    ASSERT_TRUE(getTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, length)) << getLastError();
    EXPECT_EQ(groupsOf(linked.linkedToken), (std::vector<std::string>{usersGroupSid, administratorsGroupSid}));
    EXPECT_TRUE(elevationOf(linked.linkedToken));
    // The full token has no further link: the fall-back case of a standard user.
    TokenLinkedTokenInformation none;
    EXPECT_FALSE(getTokenInformation(linked.linkedToken, TokenLinkedToken, &none, sizeof none, length));
    EXPECT_EQ(getLastError(), ERROR_NO_SUCH_LOGON_SESSION);

    // A linked token is an impersonation token: only its primary duplicate starts programs.
    ProcessInformation started;
    EXPECT_FALSE(createProcessAsUser(linked.linkedToken, testing_support::recorderPath(), "", 0, nullptr, "", {}, started));
    EXPECT_EQ(getLastError(), ERROR_BAD_TOKEN_TYPE);
    EXPECT_TRUE(closeHandle(linked.linkedToken));
    EXPECT_TRUE(closeHandle(token));
}

// Sessions without a seeded user give ERROR_NO_TOKEN. The caller's elevation is taken away only
// after those two queries, since session 1 does have a user and can fail only for want of
// privilege.
TEST_F(UserSessions, SessionTokenQueryFailures)
{
    Handle token = NULL_HANDLE;
    EXPECT_FALSE(wtsQueryUserToken(NO_CONSOLE_SESSION, token));
    EXPECT_EQ(getLastError(), ERROR_NO_TOKEN);
    EXPECT_FALSE(wtsQueryUserToken(7, token));
    EXPECT_EQ(getLastError(), ERROR_NO_TOKEN);
    seedCurrentProcessElevated(false);
    EXPECT_FALSE(wtsQueryUserToken(1, token));
    EXPECT_EQ(getLastError(), ERROR_PRIVILEGE_NOT_HELD);
    // None of the three failed queries may have written a handle; a caller can rely on the
    // NULL_HANDLE it started with.
    EXPECT_EQ(token, NULL_HANDLE);
}

// Takes the whole route of a start in the user's session: token, environment block, primary
// duplicate, process, and then the record of what the child really received.
TEST_F(UserSessions, ChildOfAUserTokenSeesOnlyTheUsersEnvironment)
{
    const Handle token = sessionToken();
    void* block = nullptr;
    ASSERT_TRUE(createEnvironmentBlock(block, token, false)) << getLastError();
    // Decodes the block before it is used, so that a badly built block shows up here and not as a
    // puzzling record of the child. An empty optional would mean that the block is malformed.
    const auto variables = internals::environmentVariables(block, true);
    ASSERT_TRUE(variables.has_value());
    EXPECT_NE(std::find(variables->begin(), variables->end(), "GREETING=héllo wörld"), variables->end());

    Handle primary = NULL_HANDLE;
    // Asks for three rights rather than TOKEN_ALL_ACCESS, which shows that these are enough for
    // the start below.
    ASSERT_TRUE(duplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                                 SecurityImpersonation, TokenPrimary, primary));
    ProcessInformation started;
    const std::string recorder = testing_support::recorderPath();
    // The program's path is quoted and the argument has a space inside quotes, so the child must
    // see exactly two arguments, with "two words" in one piece. CREATE_UNICODE_ENVIRONMENT
    // announces the block as UTF-16.
    ASSERT_TRUE(createProcessAsUser(primary, recorder, quoteProgram(recorder) + " \"two words\"",
                                    CREATE_UNICODE_ENVIRONMENT, block, root.path().string(), {}, started))
        << getLastError();
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "two words"}));
    EXPECT_EQ(recording.workingDirectory, root.path().string());
    EXPECT_EQ(recording.environment.at("GREETING"), "héllo wörld");
    // No seed sets PATH, so this value is the default that the block gets when the user's
    // environment has none.
    EXPECT_EQ(recording.environment.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
    // Both variables are absent only if the child's environment came from the block alone and
    // nothing was merged in from the parent.
    EXPECT_EQ(recording.environment.count("ORV_ONLY_IN_THE_TEST"), 0u);
    EXPECT_EQ(recording.environment.count(processAccountVariable), 0u);

    // The first call releases the block; a second call with the same pointer must be refused
    // instead of releasing it twice.
    EXPECT_TRUE(destroyEnvironmentBlock(block));
    EXPECT_FALSE(destroyEnvironmentBlock(block));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    for (const Handle handle : {started.process, primary, token}) {
        EXPECT_TRUE(closeHandle(handle));
    }
}

// Runs the table with createProcess, where the caller's own elevation decides, and then repeats
// the question with createProcessAsUser, where the token that is handed in decides.
TEST_F(UserSessions, SeededProgramsRefuseTokensThatAreNotElevated)
{
    const std::string recorder = testing_support::recorderPath();
    // A seeded refusal, the caller's elevation and the error to expect. ERROR_ELEVATION_REQUIRED
    // stops a caller without elevation but lets an elevated one through, and a seed of 0 lets
    // either start.
    struct Case {
        ErrorCode seeded;
        bool callerElevated;
        ErrorCode expected;
    };
    for (const Case& item : {Case{ERROR_ELEVATION_REQUIRED, false, ERROR_ELEVATION_REQUIRED},
                             Case{ERROR_ACCESS_DISABLED_BY_POLICY, false, ERROR_ACCESS_DISABLED_BY_POLICY},
                             Case{ERROR_ELEVATION_REQUIRED, true, ERROR_SUCCESS}, Case{0, false, ERROR_SUCCESS}}) {
        seedElevationRequired(recorder, item.seeded);
        seedCurrentProcessElevated(item.callerElevated);
        // Clears the record of the previous case, so that the wait below can only be met by the
        // program started in this turn.
        std::filesystem::remove(output());
        ProcessInformation started;
        const bool ok = createProcess(recorder, "", "", started);
        EXPECT_EQ(ok, item.expected == ERROR_SUCCESS) << item.seeded << " " << item.callerElevated;
        if (ok) {
            EXPECT_TRUE(closeHandle(started.process));
            // The wait has to end before the next turn deletes the file; a record written late
            // would otherwise pass for that of the next case.
            waitForRecord();
        } else {
            EXPECT_EQ(getLastError(), item.expected);
        }
    }

    // A start as the console user: its filtered token is refused, its full token is not.
    seedElevationRequired(recorder, ERROR_ELEVATION_REQUIRED);
    // The last case of the table left the process without elevation, and sessionToken needs it.
    seedCurrentProcessElevated(true);
    const Handle token = sessionToken();
    TokenLinkedTokenInformation linked;
    std::uint32_t length = 0;
    ASSERT_TRUE(getTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, length));
    Handle fullPrimary = NULL_HANDLE;
    // The linked token is an impersonation token and cannot start a program. Its primary duplicate
    // can, and it keeps the elevation that the seeded program asks for.
    ASSERT_TRUE(duplicateTokenEx(linked.linkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                 fullPrimary));
    ProcessInformation started;
    // Refused although the calling process is elevated at this point: the filtered token counts,
    // not the caller.
    EXPECT_FALSE(createProcessAsUser(token, recorder, "", 0, nullptr, "", {}, started));
    EXPECT_EQ(getLastError(), ERROR_ELEVATION_REQUIRED);
    std::filesystem::remove(output());
    ASSERT_TRUE(createProcessAsUser(fullPrimary, recorder, "", 0, nullptr, "", {}, started)) << getLastError();
    waitForRecord();
    for (const Handle handle : {started.process, fullPrimary, linked.linkedToken, token}) {
        EXPECT_TRUE(closeHandle(handle));
    }
}

// Takes elevation away from the process first, so that whatever elevation shows up inside the
// block can come only from the account variable.
TEST_F(UserSessions, LocalSystemIsElevatedAndPassesOnToItsChildrenOnly)
{
    seedCurrentProcessElevated(false);
    {
        // Lives until the inner closing brace. The two checks after that brace rely on the
        // variable being put back there.
        testing_support::ScopedVariable system{processAccountVariable, localSystemSid};
        EXPECT_TRUE(currentProcessIsLocalSystem());
        EXPECT_EQ(currentUserSid(), localSystemSid);
        Handle own = NULL_HANDLE;
        ASSERT_TRUE(openProcessToken(getCurrentProcess(), TOKEN_ALL_ACCESS, own));
        EXPECT_EQ(userOf(own), localSystemSid);
        EXPECT_TRUE(elevationOf(own));
        EXPECT_EQ(groupsOf(own), (std::vector<std::string>{usersGroupSid, administratorsGroupSid}));

        // The environment block of SYSTEM's token: no test variables, the account passed on.
        void* block = nullptr;
        ASSERT_TRUE(createEnvironmentBlock(block, own, false));
        // The first block shows that SYSTEM needs no seeded environment. The block is then built
        // anew after seeding, because the child has to find the recorder's output path in it.
        seedUserEnvironment(localSystemSid, {{"ORV_RECORDER_OUTPUT", output().string()}});
        destroyEnvironmentBlock(block);
        ASSERT_TRUE(createEnvironmentBlock(block, own, false));
        ProcessInformation started;
        ASSERT_TRUE(createProcessAsUser(own, testing_support::recorderPath(), "", CREATE_UNICODE_ENVIRONMENT, block, "",
                                        {}, started))
            << getLastError();
        const Recording recording = waitForRecord();
        // The account reaches the child through the block, which is how a child of a SYSTEM
        // process is SYSTEM as well. USERNAME was not seeded and is supplied along with it.
        EXPECT_EQ(recording.environment.at(processAccountVariable), localSystemSid);
        EXPECT_EQ(recording.environment.at("USERNAME"), "SYSTEM");
        destroyEnvironmentBlock(block);
        closeHandle(started.process);
        closeHandle(own);
    }
    EXPECT_FALSE(currentProcessIsLocalSystem());
    EXPECT_EQ(currentUserSid(), sidForUid(::getuid()));
}

// Registers the recorder as the program of a service and starts it. Its record must carry the
// SYSTEM account although the test process is not SYSTEM, and also the test's marker: a service
// inherits this environment, unlike a child of a user token.
TEST_F(UserSessions, ServicesRunAsLocalSystem)
{
    seedService({"RecordingService", "RecordingService", quoteProgram(testing_support::recorderPath()),
                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ""});
    ServiceHandle service;
    ASSERT_TRUE(openService("RecordingService", SERVICE_ALL_ACCESS, service));
    ASSERT_TRUE(startService(service)) << getLastError();
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.environment.at(processAccountVariable), localSystemSid);
    EXPECT_EQ(recording.environment.at("ORV_ONLY_IN_THE_TEST"), "1");
}

TEST_F(UserSessions, MalformedEnvironmentBlocksAreRefused)
{
    // Holds A=1 in three UTF-16 units, 6 bytes, without the zero that ends a string or the one
    // that ends the list. A reader has to stop at the size of the allocation to notice this.
    const char16_t unended[] = {u'A', u'=', u'1'};
    // Allocated in the Environment family, so that destroyEnvironmentBlock below accepts the block
    // as one of its own.
    void* block = internals::allocateBlock(internals::BlockFamily::Environment, sizeof unended, false);
    std::memcpy(block, unended, sizeof unended);
    EXPECT_FALSE(internals::environmentVariables(block, true).has_value());
    const Handle token = sessionToken();
    Handle primary = NULL_HANDLE;
    ASSERT_TRUE(duplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, primary));
    ProcessInformation started;
    // The start makes the same check and reports ERROR_INVALID_PARAMETER. The token is a valid
    // primary one, so the block is the only thing left to refuse.
    EXPECT_FALSE(createProcessAsUser(primary, testing_support::recorderPath(), "", CREATE_UNICODE_ENVIRONMENT, block, "",
                                     {}, started));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    // A refused block still belongs to the caller and is released in the usual way.
    EXPECT_TRUE(destroyEnvironmentBlock(block));
    closeHandle(primary);
    closeHandle(token);
}

TEST_F(UserSessions, TopLevelWindowsForegroundAndInputIdle)
{
    // Gives the desktop a shell window owned by process 4242. With the two windows seeded next,
    // the enumeration must yield three: the shell's first, then the others in the order they were
    // made.
    seedDesktopShell(4242);
    const ProcessId self = getCurrentProcessId();
    const Window first = seedWindow(self);
    const Window second = seedWindow(self);
    EXPECT_NE(first, second);
    std::vector<std::pair<Window, ProcessId>> seen;
    // The callback captures nothing; the address of seen travels through the integer parameter and
    // is cast back inside. Returning true asks for the next window.
    const auto collect = [](Window window, std::intptr_t parameter) {
        ProcessId owner = 0;
        EXPECT_NE(getWindowThreadProcessId(window, &owner), 0u);
        reinterpret_cast<std::vector<std::pair<Window, ProcessId>>*>(parameter)->emplace_back(window, owner);
        return true;
    };
    EXPECT_TRUE(enumWindows(collect, reinterpret_cast<std::intptr_t>(&seen)));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(getShellWindow(), ProcessId{4242}));
    EXPECT_EQ(seen[1], std::make_pair(first, self));
    EXPECT_EQ(seen[2], std::make_pair(second, self));
    seen.clear();
    // Returning false ends the enumeration after one window, and enumWindows then reports false
    // itself.
    const auto stopAtFirst = [](Window window, std::intptr_t parameter) {
        reinterpret_cast<std::vector<std::pair<Window, ProcessId>>*>(parameter)->emplace_back(window, 0);
        return false;
    };
    EXPECT_FALSE(enumWindows(stopAtFirst, reinterpret_cast<std::intptr_t>(&seen)));
    EXPECT_EQ(seen.size(), 1u);

    EXPECT_EQ(getForegroundWindow(), NULL_WINDOW);
    EXPECT_TRUE(setForegroundWindow(second));
    EXPECT_EQ(getForegroundWindow(), second);
    // A handle that names no window is refused, and the window that was in front before stays
    // there.
    EXPECT_FALSE(setForegroundWindow(Window{0x777}));
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(getForegroundWindow(), second);

    // A process with a window takes input; one without waits out the time, one that ended fails.
    EXPECT_EQ(waitForInputIdle(getCurrentProcess(), 0), WAIT_OBJECT_0);
    // Set before the start so that the recorder is still running during the 50 ms wait, which must
    // therefore end in WAIT_TIMEOUT.
    testing_support::ScopedVariable delay{"ORV_RECORDER_DELAY_MS", "5000"};
    const Handle running = startProcess(testing_support::recorderPath(), {}, "");
    ASSERT_NE(running, NULL_HANDLE);
    EXPECT_EQ(waitForInputIdle(running, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(terminateProcess(running, 3));
    // The process must have ended before the next check. While it still ran, the wait for input
    // could time out instead of failing.
    ASSERT_EQ(waitForSingleObject(running, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(waitForInputIdle(running, 5000), WAIT_FAILED);
    EXPECT_EQ(waitForInputIdle(Handle{12345}, 0), WAIT_FAILED);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    closeHandle(running);
}

TEST_F(UserSessions, ConsentPromptsAreRecordedWithTheirAnswers)
{
    const std::string recorder = testing_support::recorderPath();
    // Each started recorder is waited for: the test's end removes the machine root it writes to.
    const auto startedAndEnded = [this](const std::string& argument) {
        const Recording recording = waitForRecord();
        // Compares the last argument only: -p "a b" ends in a b, and the unquoted text not asked
        // is split in two and ends in asked.
        EXPECT_EQ(recording.arguments.back(), argument);
        EXPECT_TRUE(testing_support::waitForEndOf(recording.pid));
        std::filesystem::remove(output());
    };
    // shellExecute reports success as a number above 32 and failure as a small code; the declined
    // prompt below gives 5, access denied. No policy has been seeded yet, and the first prompt is
    // recorded as accepted.
    EXPECT_GT(shellExecute(NULL_HANDLE, "runas", recorder, "-p \"a b\"", "/tmp", SW_SHOWNORMAL), 32u);
    startedAndEnded("a b");
    // From here on prompts are declined. The second start therefore leaves no record to wait for,
    // while the open verb asks nobody and still succeeds.
    seedConsentPolicy({ConsentPolicy::Decline, 0});
    EXPECT_EQ(shellExecute(NULL_HANDLE, "runas", recorder, "second", "", SW_SHOWNORMAL), 5u);
    EXPECT_GT(shellExecute(NULL_HANDLE, "open", recorder, "not asked", "", SW_SHOWNORMAL), 32u);
    startedAndEnded("asked");
    const auto prompts = consentPrompts();
    // Two prompts for three starts: the declined request is recorded like the accepted one, and
    // the open verb leaves no entry.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].file, recorder);
    EXPECT_EQ(prompts[0].parameters, "-p \"a b\"");
    EXPECT_EQ(prompts[0].directory, "/tmp");
    EXPECT_EQ(prompts[0].answer, ConsentPolicy::Accept);
    EXPECT_EQ(prompts[1].parameters, "second");
    EXPECT_EQ(prompts[1].answer, ConsentPolicy::Decline);
}

} // namespace
