// oslayer/processes/Processes.h: process snapshots, handles, times, sessions and tokens.

#include "oslayer/processes/Processes.h"
#include "oslayer/Memory.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Threads.h"
#include "oslayer/seeds/ProcessSeeds.h"

#include "testing/FileContents.h"
#include "testing/ReusedProcessIds.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <sys/wait.h>

namespace {

using namespace oslayer;

// Has five parts after the authority (21, 1, 2, 3 and 1001), a number the SID size in the token
// test below relies on.
const std::string otherUser = "S-1-5-21-1-2-3-1001";

// Builds a record without seeding it, so a test can still change fields first. Each record gets
// the same parent, 4, and without a user the SID stays empty.
ProcessRecord process(ProcessId id, const std::string& name, SessionId session, std::string user = {})
{
    ProcessRecord record;
    record.processId = id;
    record.parentProcessId = 4;
    record.exeFile = name;
    record.sessionId = session;
    record.userSid = std::move(user);
    return record;
}

// Goes through a snapshot from its start and returns "id:name" texts. A false result means either
// the end or a failure, so the caller has to look at endError to tell them apart.
std::vector<std::string> walk(Handle snapshot, ErrorCode& endError)
{
    std::vector<std::string> names;
    ProcessEntry entry;
    for (bool more = process32First(snapshot, entry); more; more = process32Next(snapshot, entry)) {
        names.push_back(std::to_string(entry.processId) + ":" + entry.exeFile);
    }
    // Read directly after the loop, so that it is the error of the call that ended the walk.
    endError = getLastError();
    return names;
}

TEST(ProcessSnapshot, ASeededTableAlsoListsWhatTheMachinesProgramsRunAndNothingElseOfTheHost)
{
    const testing_support::TemporaryMachineRoot root;
    seedProcess(process(400, "explorer.exe", 1));
    // One started on this machine (the root in its environment), one on another machine.
    const Handle ours = startProcess("sleep", {"30"}, "");
    ASSERT_NE(ours, NULL_HANDLE);
    Handle other = NULL_HANDLE;
    {
        // The child inherits the environment of the moment it starts, so it belongs to the other
        // machine root even though the variable is put back right after.
        testing_support::ScopedVariable elsewhere(machineRootVariable, "/tmp/another-machine");
        other = startProcess("sleep", {"31"}, "");
    }
    ASSERT_NE(other, NULL_HANDLE);

    // Reads the table afresh on each call, unlike the snapshot below, which stays as it was when
    // taken.
    const auto listed = [](ProcessId id) {
        const auto table = processTable();
        return std::count_if(table.begin(), table.end(), [id](const ProcessRecord& entry) { return entry.processId == id; });
    };
    const Handle snapshot = createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ErrorCode endError = 0;
    const auto names = walk(snapshot, endError);
    closeHandle(snapshot);
    // The seeded process comes before those found on the host.
    EXPECT_EQ(names.front(), "400:explorer.exe");
    EXPECT_EQ(std::count(names.begin(), names.end(), std::to_string(getProcessId(ours)) + ":sleep"), 1);
    EXPECT_EQ(listed(getProcessId(other)), 0);
    EXPECT_EQ(listed(getCurrentProcessId()), 0) << "this test was not started on the machine";

    // Both sleepers are ended and waited for here, as they would otherwise run on for half a
    // minute.
    for (const Handle child : {ours, other}) {
        EXPECT_TRUE(terminateProcess(child, 1));
        EXPECT_EQ(waitForSingleObject(child, 5000), WAIT_OBJECT_0);
    }
    // The handle is still open at this point, so the ended process still holds its id; the table
    // must leave it out all the same.
    EXPECT_EQ(listed(getProcessId(ours)), 0) << "an ended process is not listed";
    closeHandle(ours);
    closeHandle(other);
}

TEST(ProcessSnapshot, WalksTheSeededTableInOrderAndEndsWithNoMoreFiles)
{
    const testing_support::TemporaryMachineRoot root;
    seedProcess(process(400, "explorer.exe", 2));
    seedProcess(process(12, "svchost.exe", 0));
    // The walk would show a second 400 at the end if this were added and not replaced. Its new
    // session is not part of the texts compared.
    seedProcess(process(400, "explorer.exe", 1)); // replaces, keeps its place

    const Handle snapshot = createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    ErrorCode endError = 0;
    // The order is that of seeding, not of the ids: 400 stands before 12.
    EXPECT_EQ(walk(snapshot, endError), (std::vector<std::string>{"400:explorer.exe", "12:svchost.exe"}));
    EXPECT_EQ(endError, ERROR_NO_MORE_FILES);
    // A snapshot is a picture: later seeds do not change it, and it can be walked again.
    seedEmptyProcessTable();
    EXPECT_EQ(walk(snapshot, endError).size(), 2u);
    EXPECT_TRUE(closeHandle(snapshot));

    // A table seeded as empty is not the same as one not seeded: it lists nothing, where an
    // unseeded one shows the host's processes. The very first step of the walk then reports the
    // end.
    const Handle empty = createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_TRUE(walk(empty, endError).empty());
    EXPECT_EQ(endError, ERROR_NO_MORE_FILES);
    closeHandle(empty);
}

TEST(ProcessSnapshot, MachineFailuresBreakCreationOrTheWalk)
{
    const testing_support::TemporaryMachineRoot root;
    seedProcess(process(400, "explorer.exe", 1));
    // The failure strikes after the first entry: the walk returns one name and ends with this
    // error in place of ERROR_NO_MORE_FILES. Code that ignores the error would take the short list
    // for the full one.
    seedMachineFailure("walkSnapshot", ERROR_PARTIAL_COPY);
    Handle snapshot = createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ErrorCode endError = 0;
    EXPECT_EQ(walk(snapshot, endError).size(), 1u);
    EXPECT_EQ(endError, ERROR_PARTIAL_COPY);
    closeHandle(snapshot);

    seedMachineFailure("createSnapshot", ERROR_NOT_ENOUGH_MEMORY);
    // A failed snapshot is INVALID_HANDLE_VALUE, not NULL_HANDLE, so a test for null would miss
    // it.
    EXPECT_EQ(createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_MEMORY);

    ProcessEntry entry;
    // This value names no open snapshot, so the walk is refused before it gives an entry.
    EXPECT_FALSE(process32First(Handle{4}, entry));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessSnapshot, HostTableHoldsThisProcessUnderItsProgramName)
{
    // No machine root and no seeds here, so the table comes from the host. The expected name is
    // the last part of the path the kernel gives for the running program.
    const std::string ownName = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    bool found = false;
    for (const auto& record : processTable()) {
        if (record.processId == static_cast<ProcessId>(::getpid())) {
            found = true;
            EXPECT_EQ(record.exeFile, ownName);
            EXPECT_EQ(record.userSid, currentUserSid());
            // On the host, elevated means running with the effective user id of root.
            EXPECT_EQ(record.elevated, ::geteuid() == 0);
        }
    }
    EXPECT_TRUE(found);
    // The session reported when none has been seeded.
    EXPECT_EQ(wtsGetActiveConsoleSessionId(), 1u);
}

TEST(Processes, SessionsAndOpeningFollowTheSeedsAndTheirFailures)
{
    const testing_support::TemporaryMachineRoot root;
    seedProcess(process(400, "explorer.exe", 2, otherUser));
    seedProcess(process(500, "explorer.exe", 3));
    seedActiveConsoleSession(3);
    // The two failures are crossed: 500 can be opened but not asked for its session, 400 the other
    // way round. Each must affect just the process and the call it names.
    ASSERT_TRUE(seedProcessFailure(500, "processIdToSessionId", ERROR_ACCESS_DENIED));
    ASSERT_TRUE(seedProcessFailure(400, "openProcess", ERROR_ACCESS_DENIED));
    // A failure can be attached to a seeded process only; 999 is none, so the call says no.
    EXPECT_FALSE(seedProcessFailure(999, "openProcess", ERROR_ACCESS_DENIED));

    EXPECT_EQ(wtsGetActiveConsoleSessionId(), 3u);
    SessionId session = 0;
    EXPECT_TRUE(processIdToSessionId(400, session));
    EXPECT_EQ(session, 2u);
    EXPECT_FALSE(processIdToSessionId(500, session));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);

    EXPECT_EQ(openProcess(MAXIMUM_ALLOWED, false, 400), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    const Handle opened = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 500);
    ASSERT_NE(opened, NULL_HANDLE);
    EXPECT_EQ(getProcessId(opened), 500u);
    closeHandle(opened);

    // A process that exists nowhere: neither seeded nor on the host (pids stay below 2^22).
    EXPECT_EQ(openProcess(MAXIMUM_ALLOWED, false, 0x7FFFFFF0), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    // The same unknown id, 2147483632 and thus far above 2^22 = 4194304, has to be refused by this
    // call with the same error as by openProcess.
    EXPECT_FALSE(processIdToSessionId(0x7FFFFFF0, session));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);

    seedActiveConsoleSession(NO_CONSOLE_SESSION);
    EXPECT_EQ(wtsGetActiveConsoleSessionId(), NO_CONSOLE_SESSION);
}

TEST(Tokens, RightsOfHandlesAreEnforcedAndTheUserComesFromTheProcess)
{
    const testing_support::TemporaryMachineRoot root;
    ProcessRecord shell = process(400, "explorer.exe", 1, otherUser);
    shell.elevated = true;
    seedProcess(shell);

    // The process handle has no query right, so it does not even lead to a token.
    const Handle withoutQuery = openProcess(SYNCHRONIZE, false, 400);
    Handle token = NULL_HANDLE;
    EXPECT_FALSE(openProcessToken(withoutQuery, TOKEN_DUPLICATE, token));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    closeHandle(withoutQuery);

    const Handle processHandle = openProcess(MAXIMUM_ALLOWED, false, 400);
    ASSERT_TRUE(openProcessToken(processHandle, TOKEN_DUPLICATE, token));
    std::uint32_t size = 0;
    // An empty buffer is the usual way to ask for the size, but the right is tested first: the
    // answer is access denied and not a buffer that is too small.
    EXPECT_FALSE(getTokenInformation(token, TokenUser, nullptr, 0, size));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED) << "TOKEN_DUPLICATE does not allow queries";

    Handle duplicate = NULL_HANDLE;
    // The duplicate gets the query right that its source lacks, because the rights are asked for
    // anew and the source needs just TOKEN_DUPLICATE.
    ASSERT_TRUE(duplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, duplicate));
    EXPECT_FALSE(getTokenInformation(duplicate, TokenUser, nullptr, 0, size));
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A SID takes 8 bytes of fixed head and 4 for each part after it. The five parts of otherUser
    // make 8 + 20 = 28 bytes, which follow the structure in the same buffer.
    EXPECT_EQ(size, sizeof(TokenUserInformation) + 8 + 4 * 5);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(getTokenInformation(duplicate, TokenUser, buffer.data(), size, size));
    char* text = nullptr;
    // The structure's SID lies in the buffer, so the buffer has to outlive the conversion. The
    // text is allocated for the caller, who gives it back with localFree.
    ASSERT_TRUE(convertSidToStringSid(reinterpret_cast<TokenUserInformation*>(buffer.data())->user.sid, text));
    EXPECT_EQ(std::string(text), otherUser);
    localFree(text);

    TokenElevationInformation elevation;
    ASSERT_TRUE(getTokenInformation(duplicate, TokenElevation, &elevation, sizeof elevation, size));
    EXPECT_EQ(elevation.tokenIsElevated, 1u);

    Handle queryOnly = NULL_HANDLE;
    ASSERT_TRUE(openProcessToken(processHandle, TOKEN_QUERY, queryOnly));
    Handle again = NULL_HANDLE;
    // The mirror image of the token above: this one may be queried but not duplicated.
    EXPECT_FALSE(duplicateTokenEx(queryOnly, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, again));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED) << "duplication needs TOKEN_DUPLICATE";
    for (Handle handle : {processHandle, token, duplicate, queryOnly}) {
        closeHandle(handle);
    }
}

TEST(Tokens, SeededTokenFailuresAndTheCurrentProcessElevation)
{
    const testing_support::TemporaryMachineRoot root;
    seedProcess(process(400, "explorer.exe", 1));
    // Tied to the duplication step, so opening the process and its token still works and the error
    // appears where it was seeded.
    seedProcessFailure(400, "duplicateToken", ERROR_NO_TOKEN);
    const Handle processHandle = openProcess(MAXIMUM_ALLOWED, false, 400);
    Handle token = NULL_HANDLE;
    ASSERT_TRUE(openProcessToken(processHandle, TOKEN_DUPLICATE, token));
    Handle duplicate = NULL_HANDLE;
    EXPECT_FALSE(duplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, duplicate));
    EXPECT_EQ(getLastError(), ERROR_NO_TOKEN);
    closeHandle(token);
    closeHandle(processHandle);

    // Both values are tried, so at least one of them differs from what the host itself would say
    // about this process.
    for (const bool elevated : {false, true}) {
        seedCurrentProcessElevated(elevated);
        // A new token is opened after each change of the seed, so the answer cannot come from the
        // round before.
        Handle own = NULL_HANDLE;
        ASSERT_TRUE(openProcessToken(getCurrentProcess(), TOKEN_QUERY, own));
        TokenElevationInformation elevation;
        std::uint32_t size = 0;
        ASSERT_TRUE(getTokenInformation(own, TokenElevation, &elevation, sizeof elevation, size));
        EXPECT_EQ(elevation.tokenIsElevated, elevated ? 1u : 0u);
        closeHandle(own);
    }
}

/// Now on the host's clock, as a FileTime.
FileTime fileTimeNow()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // A FileTime counts steps of 100 ns from the start of 1601, hence the division by 100 and the
    // added 11644473600 seconds between 1601 and 1970, at 10000000 steps each. One second after
    // the start of 1970, 1000000000 ns become 10000000 steps and the result is 116444736010000000.
    return static_cast<FileTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100)
           + 11644473600ULL * 10000000ULL;
}

/// A sleeper started past the layer, as another program starts one: not this process's child to
/// the layer. The caller reaps it.
pid_t startOutside()
{
    // The new process does nothing but turn into sleep. If that fails it leaves with _exit, which
    // skips the exit handlers copied from the test program. A failed fork gives -1, which is why
    // callers test for a positive id.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

/// The user of the process's token, in text form; empty when it cannot be had.
std::string tokenUser(Handle process)
{
    Handle token = NULL_HANDLE;
    if (!openProcessToken(process, TOKEN_QUERY, token)) {
        return {};
    }
    std::uint32_t size = 0;
    // Asked just for the size, so its failure is expected and ignored. Should no size come back,
    // the buffer stays empty, the real query below fails, and the result is an empty text.
    getTokenInformation(token, TokenUser, nullptr, 0, size);
    std::vector<unsigned char> buffer(size);
    char* text = nullptr;
    std::string user;
    if (getTokenInformation(token, TokenUser, buffer.data(), size, size)
        && convertSidToStringSid(reinterpret_cast<TokenUserInformation*>(buffer.data())->user.sid, text)) {
        // Copies the text before localFree releases it.
        user = text;
        localFree(text);
    }
    closeHandle(token);
    return user;
}

// Follows two sleepers, one started through the layer and one past it. Both answer alike while
// they run; after their end the layer knows the times of the one it started and no longer those of
// the other.
TEST(ProcessTimes, ACreationTimeStaysTheProcesssOwnAndOnlyAStartedProcessAnswersOnceItEnded)
{
    const testing_support::TemporaryMachineRoot root;
    // Together with the time taken after both starts, this encloses the two creation times.
    const FileTime before = fileTimeNow();
    const Handle child = startProcess("sleep", {"30"}, "");
    ASSERT_NE(child, NULL_HANDLE);
    const pid_t outside = startOutside();
    ASSERT_GT(outside, 0);
    const FileTime after = fileTimeNow();

    // The handles outlive the loop because they are asked again after the processes have ended;
    // the times are kept to compare with.
    std::map<ProcessId, Handle> handles;
    std::map<ProcessId, FileTime> created;
    for (const ProcessId id : {getProcessId(child), static_cast<ProcessId>(outside)}) {
        SCOPED_TRACE(id);
        // Starts at 1, so that the 0 expected of a running process proves the call wrote it.
        FileTime exited = 1;
        FileTime kernel = 0;
        FileTime user = 0;
        handles[id] = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id);
        ASSERT_TRUE(getProcessTimes(handles[id], created[id], exited, kernel, user)) << getLastError();
        // The kernel's start to its clock tick, counted from a boot time to the second.
        EXPECT_GE(created[id] + 10100000, before);
        // The lower bound above allows 10100000 steps of 100 ns, that is 1.01 seconds: one for the
        // boot time in whole seconds and 10 ms for a clock tick. The upper bound has no such
        // margin.
        EXPECT_LE(created[id], after);
        EXPECT_EQ(exited, 0U);
        // Asked again through another handle: the same time to the tick.
        const Handle again = openProcess(PROCESS_QUERY_INFORMATION, false, id);
        FileTime createdAgain = 0;
        ASSERT_TRUE(getProcessTimes(again, createdAgain, exited, kernel, user));
        EXPECT_EQ(createdAgain, created[id]);
        closeHandle(again);
        // The right to wait does not include the right to ask for times.
        const Handle withoutQuery = openProcess(SYNCHRONIZE, false, id);
        EXPECT_FALSE(getProcessTimes(withoutQuery, createdAgain, exited, kernel, user));
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        closeHandle(withoutQuery);
    }
    {
        // The start's own handle answers as one opened by id does, at once, while the process runs.
        FileTime fromStart = 0;
        FileTime exited = 1;
        FileTime kernel = 0;
        FileTime user = 0;
        // The steady clock is not moved by changes of the system time. The sleeper runs for 30
        // seconds, so a call that waited for its end would go far beyond the one second allowed.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(getProcessTimes(child, fromStart, exited, kernel, user)) << getLastError();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        EXPECT_EQ(fromStart, created[getProcessId(child)]);
        EXPECT_EQ(exited, 0U);
    }

    ASSERT_TRUE(terminateProcess(child, 1));
    ASSERT_EQ(waitForSingleObject(child, 30000), WAIT_OBJECT_0);
    ::kill(outside, SIGKILL);
    int status = 0;
    // To the kernel the outside sleeper is a child of this process, so it must be reaped here;
    // until then it would remain as a zombie under its id.
    ASSERT_EQ(::waitpid(outside, &status, 0), outside);
    FileTime creation = 0;
    FileTime exited = 0;
    FileTime kernel = 0;
    FileTime user = 0;
    // Asked through the handle opened by id and then through the start's own; both must still give
    // the creation time read while the process ran.
    ASSERT_TRUE(getProcessTimes(handles[getProcessId(child)], creation, exited, kernel, user));
    EXPECT_EQ(creation, created[getProcessId(child)]);
    FileTime fromStart = 0;
    ASSERT_TRUE(getProcessTimes(child, fromStart, exited, kernel, user));
    EXPECT_EQ(fromStart, created[getProcessId(child)]);
    // The process was ended after this moment was taken, so its exit has to lie between it and
    // now.
    EXPECT_GE(exited, after);
    EXPECT_LE(exited, fileTimeNow());
    const bool answered = getProcessTimes(handles[static_cast<ProcessId>(outside)], creation, exited, kernel, user);
    // Saved at once, because the look at the process id below could change the last error.
    const ErrorCode error = getLastError();
    // Unless a test beside this one gave its id to a new process within the same clock tick (the
    // handle tells its process by its start tick; one started later is refused, as
    // Processes.AHandleWhoseProcessEndedNeverReachesTheProcessGivenItsIdSince checks).
    if (!answered || !testing_support::processIdInUse(outside)) {
        EXPECT_FALSE(answered);
        EXPECT_EQ(error, ERROR_NOT_SUPPORTED) << "its times are not known once it ended";
    }
    for (const auto& [id, handle] : handles) {
        closeHandle(handle);
    }
    closeHandle(child);

    ProcessRecord seeded = process(400, "explorer.exe", 1);
    seeded.creationTime = 133000000000000000ULL;
    seedProcess(seeded);
    const Handle shell = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 400);
    ASSERT_TRUE(getProcessTimes(shell, creation, exited, kernel, user));
    // A seeded time comes back exactly as given, without the margin the host's clock needed above.
    EXPECT_EQ(creation, seeded.creationTime);
    EXPECT_EQ(exited, 0U);
    closeHandle(shell);
}

TEST(Processes, AHandleWhoseProcessEndedNeverReachesTheProcessGivenItsIdSince)
{
    const testing_support::TemporaryMachineRoot root;
    const pid_t first = startOutside();
    ASSERT_GT(first, 0);
    // The handle has the rights for all that follows: ending, asking and waiting. What is refused
    // below is therefore refused because the process is gone.
    const Handle stale = openProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false,
                                     static_cast<ProcessId>(first));
    ASSERT_NE(stale, NULL_HANDLE) << getLastError();
    ::kill(first, SIGKILL);
    // Reaping frees the id; until then the kernel would not give it to the second process.
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    // Started a few clock ticks later, as a process given a freed id always is.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Tries to start a sleeper under exactly the freed id. A negative result means that this did
    // not work, and without it there is nothing to test.
    const pid_t second = testing_support::startWithProcessId(first, "sleep", {"30"});
    if (second < 0) {
        closeHandle(stale);
        GTEST_SKIP() << "the id " << first << " could not be given to another process";
    }

    EXPECT_FALSE(terminateProcess(stale, 1));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    // With WNOHANG, 0 means that the second process is still running, so the call above did not
    // reach it.
    EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the process given the id since was ended";
    // Nor does it answer for it: its process has ended, whatever runs under the id now.
    EXPECT_EQ(waitForSingleObject(stale, 0), WAIT_OBJECT_0);
    std::uint32_t code = 0;
    EXPECT_FALSE(getExitCodeProcess(stale, code)) << "answered " << code;
    EXPECT_EQ(getLastError(), ERROR_NOT_SUPPORTED) << "its exit code is not known once it ended";
    std::string image;
    EXPECT_FALSE(queryFullProcessImageName(stale, image)) << image;
    FileTime created = 0;
    FileTime exited = 0;
    FileTime kernel = 0;
    FileTime user = 0;
    EXPECT_FALSE(getProcessTimes(stale, created, exited, kernel, user)) << "times of another process";
    EXPECT_EQ(getLastError(), ERROR_NOT_SUPPORTED);
    // A handle opened on the process that has the id now ends it.
    const Handle current = openProcess(PROCESS_TERMINATE, false, static_cast<ProcessId>(second));
    // The opposite case: the same id through a fresh handle does reach the second process, so the
    // refusals above were not due to the id or to the user's permissions.
    ASSERT_NE(current, NULL_HANDLE) << getLastError();
    EXPECT_TRUE(terminateProcess(current, 1)) << getLastError();
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    // The end arrives as SIGKILL. The code 1 given to terminateProcess does not show in the
    // kernel's status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    closeHandle(current);
    closeHandle(stale);
}

TEST(Processes, AHostProcessSeededAsAnotherAccountsOpensOnlyElevatedAndItsTokenNamesThatAccount)
{
    const testing_support::TemporaryMachineRoot root;
    const pid_t outside = startOutside();
    ASSERT_GT(outside, 0);
    const auto id = static_cast<ProcessId>(outside);
    // Overrides just the user of a process that really runs on the host; the rest is still read
    // from there.
    seedProcessUser(id, otherUser);
    // Reads the table anew on each call, so it shows the seeds in force at that moment. A missing
    // process gives a text that cannot equal a SID.
    const auto listedUser = [id] {
        const auto table = processTable();
        const auto found = std::find_if(table.begin(), table.end(), [id](const ProcessRecord& entry) { return entry.processId == id; });
        return found == table.end() ? std::string("<not listed>") : found->userSid;
    };

    seedCurrentProcessElevated(false);
    // The host itself would allow this, as the sleeper runs under the test's own user; the refusal
    // comes from the seeded account. The process is still listed, with that account's SID.
    EXPECT_EQ(openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(listedUser(), otherUser);

    seedCurrentProcessElevated(true);
    const Handle opened = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    ASSERT_NE(opened, NULL_HANDLE) << getLastError();
    EXPECT_EQ(tokenUser(opened), otherUser);
    // Still the host's process: its program and its times.
    std::string path;
    EXPECT_TRUE(queryFullProcessImageName(opened, path));
    // The kernel's own link is the reference the layer's answer is compared with.
    EXPECT_EQ(path, std::filesystem::read_symlink("/proc/" + std::to_string(outside) + "/exe").string());
    FileTime creation = 0;
    FileTime exited = 0;
    FileTime kernel = 0;
    FileTime user = 0;
    EXPECT_TRUE(getProcessTimes(opened, creation, exited, kernel, user));
    closeHandle(opened);

    // Lifts the override, so the token and the table go back to the real user, which is the one
    // running the test.
    seedProcessUser(id, std::nullopt);
    const Handle own = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    EXPECT_EQ(tokenUser(own), currentUserSid());
    EXPECT_EQ(listedUser(), currentUserSid());
    closeHandle(own);
    ::kill(outside, SIGKILL);
    // The sleeper was started past the layer, so the test has to reap it after the kill.
    int status = 0;
    ::waitpid(outside, &status, 0);
}

TEST(Handles, ClosingTwiceFailsWithInvalidHandle)
{
    // Compared as a difference, since other handles may be open in the process. The second close
    // must not lower the count again.
    const std::size_t before = openHandleCount();
    const Handle snapshot = createToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_EQ(openHandleCount(), before + 1);
    EXPECT_TRUE(closeHandle(snapshot));
    EXPECT_FALSE(closeHandle(snapshot));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(openHandleCount(), before);
    EXPECT_TRUE(closeHandle(getCurrentProcess())) << "the pseudo handle is never really closed";
}

/// Writes a shell script that records its working folder and arguments and exits with a code.
std::filesystem::path writeRecorder(const std::filesystem::path& folder, int exitCode)
{
    const auto script = folder / "recorder.sh";
    // The script writes to the path in RECORD: first its working folder, replacing old content,
    // then one line per argument. The brackets show where an argument begins and ends, so a split
    // at a space would be seen. The temporary stream closes with the statement, before the script
    // can be started.
    std::ofstream(script) << "#!/bin/sh\npwd > \"$RECORD\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$RECORD\"; done\n"
                          << "exit " << exitCode << "\n";
    // A new file is not executable, and the script has to be started directly.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

TEST(Processes, IdOfAThreadNamesNoProcess)
{
    // Thread and process ids share one number space; a lock file may name an id that is now a thread.
    std::promise<std::uint32_t> threadId;
    std::promise<void> done;
    // The worker gives out its id and then blocks until done is set, so the id belongs to a living
    // thread during the whole test.
    std::thread worker([&] {
        threadId.set_value(currentThreadId());
        done.get_future().wait();
    });
    const ProcessId id = threadId.get_future().get();
    ASSERT_NE(id, getCurrentProcessId());
    // Linux answers under /proc for the id of a thread as well, so finding an entry there is not
    // enough to call it a process.
    EXPECT_EQ(openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    SessionId session = 0;
    EXPECT_FALSE(processIdToSessionId(id, session));
    // The control: the main thread's id is also the process id, and that one must open.
    const Handle own = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, getCurrentProcessId());
    EXPECT_NE(own, NULL_HANDLE) << getLastError();
    closeHandle(own);
    // Has to come before join(), which would otherwise wait for a thread that waits for this.
    done.set_value();
    worker.join();
}

TEST(Processes, ThreadIdsAreEachThreadsOwnAlsoInTheChildOfAFork)
{
    const std::uint32_t main = currentThreadId();
    EXPECT_EQ(main, static_cast<std::uint32_t>(::gettid()));
    EXPECT_EQ(currentThreadId(), main);
    std::uint32_t worker = 0;
    // join() comes before the read, so the value is complete and no longer being written.
    std::thread([&] { worker = currentThreadId(); }).join();
    EXPECT_NE(worker, main);
    EXPECT_NE(worker, 0u);

    // The child answers with the id it is asked under: its own, not its parent's thread's.
    const pid_t child = ::fork();
    // A fork copies memory, including an id the parent may have remembered, while the kernel gives
    // the child a new one. The child reports through its exit status, 0 for a match, and leaves by
    // _exit so that it does not run on into the tests.
    if (child == 0) {
        ::_exit(currentThreadId() == static_cast<std::uint32_t>(::gettid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's own answer must be the same as before the fork.
    EXPECT_EQ(currentThreadId(), main);
}

TEST(StartedProcesses, RunWithArgumentsAndFolderAndReportSignExtendedExitCodes)
{
    const testing_support::TemporaryMachineRoot root;
    const auto work = root.path() / "work";
    std::filesystem::create_directories(work);
    // Set before the start, because the script inherits it and takes the path of its record from
    // there.
    const testing_support::ScopedVariable record("RECORD", (root.path() / "record.txt").c_str());
    // 229 is the byte that stands for -27: 229 - 256 = -27. The check below expects the value with
    // its sign extended to 32 bits.
    const auto script = writeRecorder(root.path(), 229);

    const Handle child = startProcess(script.string(), {"two words", "x"}, work.string());
    ASSERT_NE(child, NULL_HANDLE) << getLastError();
    EXPECT_EQ(waitForSingleObject(child, 30000), WAIT_OBJECT_0);
    std::uint32_t code = 0;
    ASSERT_TRUE(getExitCodeProcess(child, code));
    EXPECT_EQ(static_cast<std::int32_t>(code), -27);
    // The first line is the folder that was asked for, then each argument in its brackets; "two
    // words" has stayed one argument.
    EXPECT_EQ(testing_support::readFile(root.path() / "record.txt"), work.string() + "\n[two words]\n[x]\n");
    closeHandle(child);
}

// An open handle keeps an ended process's id from naming another process, as on Windows: a question
// asked by that id while the starter holds its handle reaches the ended process, never a newer one.
TEST(StartedProcesses, AnEndedProcessKeepsItsIdWhileAHandleNamesItAndIsReapedAtTheLastClose)
{
    const testing_support::TemporaryMachineRoot root;
    const auto idTaken = [](ProcessId id) { return testing_support::processIdInUse(static_cast<pid_t>(id)); };

    const Handle started = startProcess("sh", {"-c", "exit 7"}, "");
    ASSERT_NE(started, NULL_HANDLE) << getLastError();
    const ProcessId id = getProcessId(started);
    ASSERT_EQ(waitForSingleObject(started, 30000), WAIT_OBJECT_0);
    // The wait has told of the end, yet the process is not reaped while a handle is open, and that
    // is what keeps the id taken.
    EXPECT_TRUE(idTaken(id)) << "the ended process gave up its id while its starter holds a handle";
    // Tries to claim the id for another process and must fail, which shows that the kernel does
    // not hand it out.
    EXPECT_LT(testing_support::startWithProcessId(static_cast<pid_t>(id), "true", {}), 0);
    const Handle byId = openProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false, id);
    ASSERT_NE(byId, NULL_HANDLE) << getLastError();
    std::uint32_t code = 0;
    ASSERT_TRUE(getExitCodeProcess(byId, code)) << getLastError();
    EXPECT_EQ(code, 7u);
    // The start's handle has no special part: one opened by id holds the process just as well, and
    // the last to close frees it.
    closeHandle(started);
    EXPECT_TRUE(idTaken(id)) << "a handle still names it";
    closeHandle(byId);
    EXPECT_FALSE(idTaken(id)) << "nothing names it: its id is free again";

    // A process whose every handle is closed while it runs is reaped as it ends.
    const Handle sleeper = startProcess("sleep", {"0.2"}, "");
    ASSERT_NE(sleeper, NULL_HANDLE);
    const ProcessId sleeperId = getProcessId(sleeper);
    // After this the test has nothing left to wait on, so the layer must reap the process without
    // being called again.
    closeHandle(sleeper);
    // With no handle to wait on, the id is looked at every 10 ms. The limit of 30 seconds turns a
    // zombie that stays into a failure and not into an endless loop.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idTaken(sleeperId) && std::chrono::steady_clock::now() < giveUpAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(idTaken(sleeperId)) << "an ended process that nothing names was left a zombie";
}

TEST(StartedProcesses, RunningChildIsStillActiveAndStartFailuresHaveWindowsErrors)
{
    const Handle sleeper = startProcess("sleep", {"5"}, "");
    ASSERT_NE(sleeper, NULL_HANDLE);
    std::uint32_t code = 0;
    ASSERT_TRUE(getExitCodeProcess(sleeper, code));
    // Reading the code of a running process succeeds and gives this marker, so a caller cannot
    // tell from success alone that the process has ended.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(waitForSingleObject(sleeper, 20), WAIT_TIMEOUT);
    ::kill(static_cast<pid_t>(getProcessId(sleeper)), SIGKILL);
    EXPECT_EQ(waitForSingleObject(sleeper, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(getExitCodeProcess(sleeper, code));
    // A process ended by a signal reads as 128 plus the signal's number, as in a shell: 128 + 9 =
    // 137.
    EXPECT_EQ(code, 128u + SIGKILL);
    closeHandle(sleeper);

    // A start that fails gives no handle and sets the error at once; there is no child whose exit
    // code would have to be read.
    EXPECT_EQ(startProcess("/nonexistent/program", {}, ""), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(startProcess("sleep", {"0"}, "/nonexistent/folder"), NULL_HANDLE);
    // The program exists and the folder does not, and the error tells this apart from a missing
    // program.
    EXPECT_EQ(getLastError(), ERROR_DIRECTORY);
    const testing_support::TemporaryMachineRoot root;
    const auto notExecutable = root.path() / "data.txt";
    // Created without an execute bit, so the file is found but may not be run.
    std::ofstream(notExecutable) << "text";
    EXPECT_EQ(startProcess(notExecutable.string(), {}, ""), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
