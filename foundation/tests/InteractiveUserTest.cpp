// foundation/windows/InteractiveUser.h: finding the interactive user through the shell, and elevated starts.

#include "foundation/windows/InteractiveUser.h"
#include "foundation/StringUtils.h"

#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "testing/FileContents.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace holvex::operating_system;
namespace fundamentals = holvex::fundamentals;
using testing_support::LogCapture;

const std::string interactiveUser = "S-1-5-21-1-2-3-1001";
const std::string otherSessionWarning =
    "The process session ID is not equal to the current active console session ID while getting the process token "
    "from the process 'explorer.exe'.";

oslayer::ProcessRecord process(oslayer::ProcessId id, const std::string& name, oslayer::SessionId session,
                               const std::string& user = interactiveUser)
{
    oslayer::ProcessRecord record;
    record.processId = id;
    record.exeFile = name;
    record.sessionId = session;
    record.userSid = user;
    return record;
}

/// Each test runs on its own machine with console session 1 and checks that it leaks no handle and
/// no memory block.
class InteractiveUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        oslayer::seedActiveConsoleSession(1);
        handles = oslayer::openHandleCount();
        blocks = oslayer::liveMemoryBlockCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(oslayer::openHandleCount(), handles);
        EXPECT_EQ(oslayer::liveMemoryBlockCount(), blocks);
    }

    /// The texts of the lines logged, each with its level's first letter: "W: text".
    std::vector<std::string> logged() const
    {
        return testing_support::levelTaggedLines(capture);
    }

    testing_support::TemporaryMachineRoot root;
    LogCapture capture;
    std::size_t handles = 0;
    std::size_t blocks = 0;
};

TEST_F(InteractiveUser, ShellOfAnotherSessionIsSkippedAndTheActiveSessionsShellGivesTheRoot)
{
    oslayer::seedProcess(process(4, "System", 0, oslayer::localSystemSid));
    oslayer::seedProcess(process(400, "explorer.exe", 2, "S-1-5-21-1-2-3-2002"));
    oslayer::seedProcess(process(450, "Explorer.EXE", 1)); // the comparison is case-sensitive
    oslayer::seedProcess(process(500, "explorer.exe", 1));

    std::string root;
    ASSERT_TRUE(currentUserRegistryRoot(root)) << capture.dump();
    EXPECT_EQ(root, "HKEY_USERS\\" + interactiveUser);
    EXPECT_EQ(logged(), std::vector<std::string>{"W: " + otherSessionWarning});

    std::string path;
    ASSERT_TRUE(currentUserClientRegistryPath(path));
    EXPECT_EQ(path, "HKEY_USERS\\" + interactiveUser + "\\SOFTWARE\\QuvCorp\\Holvex");
    ASSERT_TRUE(currentUserRegistryPath(path, "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    EXPECT_EQ(path, "HKEY_USERS\\" + interactiveUser + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
}

TEST_F(InteractiveUser, WithoutAShellTheWalkCountsEveryProcessAndTheRootFails)
{
    oslayer::seedProcess(process(4, "System", 0, oslayer::localSystemSid));
    oslayer::seedProcess(process(88, "svchost.exe", 0, oslayer::localSystemSid));
    oslayer::seedProcess(process(400, "explorer.exe", 2));

    std::string root = "unchanged";
    EXPECT_FALSE(currentUserRegistryRoot(root));
    EXPECT_EQ(root, "unchanged");
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "W: " + otherSessionWarning,
                            "W: Either no processes exist or the snapshot did not contain process information while "
                            "searching for the process 'explorer.exe' and having checked 3 processes.",
                            "D: Processes checked against the process 'explorer.exe':\n\tSystem\n\tsvchost.exe\n\texplorer.exe\n",
                            "E: Failure getting the token for 'explorer.exe' the current user's security identifier.",
                            "W: GetCurrentUserSID() failed",
                        }));
}

TEST_F(InteractiveUser, DebugListOfCheckedProcessesOnlyWhenDebugLinesAreWritten)
{
    LogCapture informationOnly(Poco::Message::PRIO_INFORMATION);
    oslayer::seedEmptyProcessTable();
    EXPECT_EQ(activeSessionProcessToken(u"explorer.exe"), oslayer::INVALID_HANDLE_VALUE);
    EXPECT_EQ(informationOnly.lines().size(), 1u) << informationOnly.dump();
    EXPECT_TRUE(informationOnly.contains("having checked 0 processes.")) << informationOnly.dump();
}

TEST_F(InteractiveUser, EachFailingStepOfTheWalkIsLoggedAndTheWalkGoesOn)
{
    struct Case {
        const char* operation;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"processIdToSessionId",
         "W: Failed to get the mapping from process ID to session ID for the process 'explorer.exe', error code 5."},
        {"openProcess", "W: Failed to open the process while getting process token from process 'explorer.exe', error code 5."},
        {"openProcessToken", "W: Failed while to duplicate the process token for the process 'explorer.exe', error code 5."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.operation);
        capture.clear();
        oslayer::seedEmptyProcessTable();
        oslayer::seedProcess(process(400, "explorer.exe", 1, "S-1-5-21-9-9-9-9"));
        oslayer::seedProcessFailure(400, entry.operation, oslayer::ERROR_ACCESS_DENIED);
        oslayer::seedProcess(process(500, "explorer.exe", 1));

        const UniqueHandle token(activeSessionProcessToken(u"explorer.exe"));
        EXPECT_TRUE(token.isValid());
        EXPECT_EQ(logged(), std::vector<std::string>{entry.line});
    }
}

TEST_F(InteractiveUser, SnapshotAndSessionFailuresEndTheSearch)
{
    oslayer::seedProcess(process(500, "explorer.exe", 1));
    oslayer::seedMachineFailure("walkSnapshot", oslayer::ERROR_PARTIAL_COPY);
    EXPECT_EQ(activeSessionProcessToken(u"svchost.exe"), oslayer::INVALID_HANDLE_VALUE);
    EXPECT_EQ(logged()[0], "E: Failure while processing the process snapshot, error code 299. The process snapshot was "
                           "looking for the process 'svchost.exe' and was able to check 1 processes.");

    capture.clear();
    oslayer::seedActiveConsoleSession(oslayer::NO_CONSOLE_SESSION);
    EXPECT_EQ(activeSessionProcessToken(u"explorer.exe"), oslayer::INVALID_HANDLE_VALUE);
    EXPECT_EQ(logged(), std::vector<std::string>{"E: Failed to get active console session ID."});

    capture.clear();
    oslayer::seedMachineFailure("createSnapshot", oslayer::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(activeSessionProcessToken(u"explorer.exe"), oslayer::INVALID_HANDLE_VALUE);
    EXPECT_EQ(logged(), std::vector<std::string>{"E: Failed to generate process snapshot, error code 8."});
}

TEST_F(InteractiveUser, TokenFailuresAfterTheWalkReturnNoSid)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"duplicateToken", "E: Failed to duplicate the explorer token, error code 1008."},
        {"getTokenInformation", "E: Failed getting the number of bytes needed for the token information, error code 1008."},
    };
    for (const auto& [operation, line] : cases) {
        SCOPED_TRACE(operation);
        capture.clear();
        oslayer::seedEmptyProcessTable();
        oslayer::seedProcess(process(500, "explorer.exe", 1));
        oslayer::seedProcessFailure(500, operation, oslayer::ERROR_NO_TOKEN);
        EXPECT_EQ(GetCurrentUserSID(), nullptr);
        EXPECT_EQ(logged(), std::vector<std::string>{line});
    }
}

TEST_F(InteractiveUser, SidIsACopyOnTheProcessHeap)
{
    oslayer::seedProcess(process(500, "explorer.exe", 1));
    const oslayer::PSID sid = GetCurrentUserSID();
    ASSERT_NE(sid, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(oslayer::convertSidToStringSid(sid, text));
    EXPECT_EQ(std::string(text), interactiveUser);
    oslayer::localFree(text);
    EXPECT_TRUE(oslayer::heapFree(oslayer::getProcessHeap(), 0, sid));
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

// --- Elevated starts ---------------------------------------------------------------------------

class ElevatedStart : public InteractiveUser {
protected:
    void SetUp() override
    {
        InteractiveUser::SetUp();
        std::ofstream(program()) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (this->root.path() / "ran").string() << "'\n";
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path program() const { return root.path() / "setup.sh"; }
    bool ran() const { return std::filesystem::exists(root.path() / "ran"); }

    fundamentals::Optional<UniqueHandle> start()
    {
        const auto file = fundamentals::toWideString(program().string());
        const auto folder = fundamentals::toWideString(root.path().string());
        return shellExecuteElevated(file, folder, u"/S \"two words\"");
    }
};

TEST_F(ElevatedStart, DeclinedConsentLogsTheRefusalAndReturnsEmpty)
{
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Decline, 0});
    EXPECT_FALSE(start().hasValue());
    EXPECT_EQ(logged(), std::vector<std::string>{"E: User refused elevation."});
    EXPECT_FALSE(ran());

    capture.clear();
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Fail, 1223 + 1});
    EXPECT_FALSE(start().hasValue());
    EXPECT_EQ(logged(), std::vector<std::string>{"E: Privilege elevation failed (1224)! Cannot continue."});
}

TEST_F(ElevatedStart, AcceptedConsentHandsBackTheRunningProcess)
{
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Accept, 0});
    {
        auto process = start();
        ASSERT_TRUE(process.hasValue()) << capture.dump();
        ASSERT_TRUE(process->isValid());
        EXPECT_EQ(oslayer::waitForSingleObject(process->get(), 30000), oslayer::WAIT_OBJECT_0);
    }
    EXPECT_EQ(testing_support::readFile(root.path() / "ran"), "/S|two words|");
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(ElevatedStart, BeforeVistaNoVerbIsUsedSoNoConsentIsAsked)
{
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "", 5, 1, 2600});
    EXPECT_FALSE(isVistaOrLater());
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Decline, 0});
    auto process = start();
    ASSERT_TRUE(process.hasValue());
    oslayer::waitForSingleObject(process->get(), 30000);
    EXPECT_TRUE(ran());

    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "", 6, 0, 6000});
    EXPECT_TRUE(isVistaOrLater());
    // A Linux host with a 5.x kernel is no Windows before Vista: elevation keeps its "runas" verb.
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Other, "Linux", 5, 15, 0});
    EXPECT_TRUE(isVistaOrLater());
}

// --- Owners ------------------------------------------------------------------------------------

TEST_F(InteractiveUser, OwnersReleaseOnceAndLogAFailingRelease)
{
    {
        const UniqueHandle none;
        const UniqueHandle invalid(oslayer::INVALID_HANDLE_VALUE);
        EXPECT_FALSE(none.isValid());
        EXPECT_FALSE(invalid.isValid());
        const fundamentals::Optional<UniqueHandle> empty;
        const UniqueSid noSid;
        const UniqueLocalMemory noLocal;
        const UniqueGlobalMemory noGlobal;
    }
    EXPECT_TRUE(capture.lines().empty()) << "nothing held, nothing released";

    oslayer::seedProcess(process(500, "explorer.exe", 1));
    {
        const oslayer::Handle raw = oslayer::openProcess(oslayer::SYNCHRONIZE, false, 500);
        const fundamentals::Optional<UniqueHandle> held(UniqueHandle{raw});
        EXPECT_TRUE(held.value() == raw);
        EXPECT_EQ(oslayer::openHandleCount(), handles + 1);
    }
    EXPECT_EQ(oslayer::openHandleCount(), handles) << "an engaged Optional closes its handle";

    // Releasing what was released already is the failure each owner logs.
    const oslayer::Handle closed = oslayer::openProcess(oslayer::SYNCHRONIZE, false, 500);
    oslayer::closeHandle(closed);
    oslayer::PSID freedSid = nullptr;
    oslayer::allocateAndInitializeSid(oslayer::SECURITY_NT_AUTHORITY, 1, 18, 0, 0, 0, 0, 0, 0, 0, freedSid);
    oslayer::freeSid(freedSid);
    oslayer::HLOCAL freedLocal = oslayer::localAlloc(oslayer::LPTR, 4);
    oslayer::localFree(freedLocal);
    oslayer::HGLOBAL freedGlobal = oslayer::globalAlloc(oslayer::GMEM_MOVEABLE, 4);
    oslayer::globalFree(freedGlobal);
    {
        const UniqueHandle handle(closed);
        const UniqueSid sid(freedSid);
        const UniqueLocalMemory local(freedLocal);
        const UniqueGlobalMemory global(freedGlobal);
    }
    EXPECT_EQ(logged(), (std::vector<std::string>{"E: Failed to unlock DACLSD: error 6.", "E: Failed to free DACLSD: error 6.",
                                                  "E: Failed to free local: error 6.", "E: Failed to free SID: error 87.",
                                                  "E: Failed to close handle: error 6."}))
        << "owners are destroyed in reverse order";
}

TEST_F(InteractiveUser, GlobalOwnerUnlocksALockedDescriptorQuietly)
{
    oslayer::HGLOBAL locked = oslayer::globalAlloc(oslayer::GMEM_MOVEABLE, 20);
    ASSERT_NE(oslayer::globalLock(locked), nullptr);
    oslayer::HGLOBAL unlocked = oslayer::globalAlloc(oslayer::GMEM_MOVEABLE, 20);
    {
        const UniqueGlobalMemory first(locked);
        const UniqueGlobalMemory second(unlocked);
    }
    EXPECT_EQ(logged(), std::vector<std::string>{"E: Failed to unlock DACLSD: error 158."});
}

} // namespace
