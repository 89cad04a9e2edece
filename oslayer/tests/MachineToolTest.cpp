// The orv-oslayer tool's seeds, as this process sees them, and its usage errors.

#include "oslayer/processes/Desktop.h"
#include "oslayer/system/KnownFolders.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/processes/UserSessions.h"
#include "oslayer/processes/UserSessionsInternal.h"
#include "oslayer/seeds/ProcessSeeds.h"

#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include <string>
#include <vector>

namespace {

using namespace oslayer;
using testing_support::runTool;

// Runs the orv-oslayer tool as a separate program and checks that the state it writes under a
// temporary machine root is what this process reads through the library. Control goes from the
// tool's arguments to seed documents and from there to calls such as processTable or
// wtsQueryUserToken; in the other direction, the tool's dumps must show what was seeded. Other
// tests check that bad words leave no state behind and that a seed path holding something
// unreadable gives a prompt error. The machine root must exist before the first tool run, since
// both sides find the seeds through it.
void expectSuccess(const std::vector<std::string>& arguments)
{
    const auto result = runTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(MachineTool, SeedsWrittenByTheToolAreSeenByThisProcess)
{
    const testing_support::TemporaryMachineRoot root;
    expectSuccess({"processes", "add", "400", "explorer.exe", "--session", "2", "--user", "S-1-5-21-1-2-3-1001"});
    expectSuccess({"processes", "add", "500", "explorer.exe", "--parent", "4", "--elevated"});
    // The fault attaches to a process already in the table, so process 500 has to be added first;
    // for an absent one the tool exits with 1.
    expectSuccess({"faults", "process", "500", "openProcessToken", "5"});
    expectSuccess({"sessions", "active", "010"}); // decimal: a leading zero is not octal
    expectSuccess({"consent", "decline"});
    expectSuccess({"folders", "set", "Documents", "/elsewhere"});
    expectSuccess({"faults", "folder", "LocalAppData", "0x80070005"});
    expectSuccess({"osversion", "set", "windows", "10", "0", "19045"});

    const auto table = processTable();
    // Rows keep the order of adding here, which the indexes below depend on: 0 is process 400 and
    // 1 is process 500.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].sessionId, 2u);
    EXPECT_EQ(table[0].userSid, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(table[1].parentProcessId, 4u);
    EXPECT_TRUE(table[1].elevated);
    EXPECT_EQ(table[1].failures.at("openProcessToken"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(wtsGetActiveConsoleSessionId(), 10u);
    EXPECT_EQ(consentPolicy().policy, ConsentPolicy::Decline);
    std::string path;
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_Documents, 0, NULL_HANDLE, path), S_OK);
    EXPECT_EQ(path, "/elsewhere");
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_LocalAppData, 0, NULL_HANDLE, path), static_cast<HRESULT>(0x80070005u));
    EXPECT_EQ(currentOsVersion().micro, 19045);

    const auto faults = runTool({"faults", "dump"});
    // Folder faults are printed as hexadecimal HRESULTs, while process faults keep the plain
    // decimal error number.
    EXPECT_EQ(faults.out, "folder\tLocalAppData\t0x80070005\nprocess\t500\topenProcessToken\t5\n");
    // The tool runs on the machine itself: it is listed after the seeded processes.
    const auto processes = runTool({"processes", "dump"});
    // The fields left out on the command line show their defaults: parent 0 and "-" for not
    // elevated on process 400, session 1 and the current user's SID on process 500.
    const std::string seeded =
        "400\t0\t2\t-\tS-1-5-21-1-2-3-1001\texplorer.exe\n500\t4\t1\televated\t" + currentUserSid() + "\texplorer.exe\n";
    EXPECT_EQ(processes.out.substr(0, seeded.size()), seeded);
    // The min keeps substr from throwing when the dump is shorter than the seeded text, so the
    // test reports a failed comparison instead.
    const std::string own = processes.out.substr(std::min(seeded.size(), processes.out.size()));
    // Takes what follows the last tab, which is the name column of the last row; the search starts
    // before the closing newline.
    EXPECT_EQ(own.substr(own.find_last_of('\t', own.size() - 2) + 1), "orv-oslayer\n") << processes.out;
}

TEST(MachineTool, WrongWordsAreUsageErrorsAndChangeNothing)
{
    const testing_support::TemporaryMachineRoot root;
    // Each row is wrong in its own way: an unknown folder, an unknown operation, an unknown
    // policy, a session that is no number, and a process without a name.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"folders", "set", "Desktop", "/x"},
                                                                       {"faults", "process", "1", "bogus", "5"},
                                                                       {"consent", "maybe"},
                                                                       {"sessions", "active", "two"},
                                                                       {"processes", "add", "1"}}) {
        const auto result = runTool(arguments);
        EXPECT_NE(result.exitCode, 0) << arguments[0];
        EXPECT_FALSE(result.err.empty());
    }
    // The seed folder itself must be absent, so a refused command may not even create its
    // directory.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "machine"));
    // The words are valid here but the process does not exist, which gives exit code 1 and a plain
    // message.
    const auto missing = runTool({"faults", "process", "9", "openProcess", "5"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "no seeded process 9\n");
}

} // namespace

namespace {

// A seed document is machine state that a program reads on every call: whatever stands at its path
// must give an error at once, never a read that blocks or never ends.
TEST(MachineSeeds, WhatIsNotARegularFileOfASaneSizeIsRefused)
{
    const testing_support::TemporaryMachineRoot root;
    const auto file = *oslayer::seeds::seedFile("services");
    std::filesystem::create_directories(file.parent_path());
    // Each entry pairs the start of the expected error with a function that puts the offending
    // thing at the seed's path. The last one creates the file through a temporary ofstream so that
    // resize_file has something to grow to one byte past the limit.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"not a regular file", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
        {"not a regular file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"not a regular file", [&] { std::filesystem::create_directory(file); }},
        {"larger than", [&] { std::filesystem::resize_file((std::ofstream(file), file), oslayer::seeds::maximumSeedSize + 1); }},
    };
    for (const auto& [expected, plant] : cases) {
        SCOPED_TRACE(expected);
        // Clears what the previous case left, as creating a link, pipe or directory fails on an
        // existing path. For the symlink, remove_all deletes the link and not /dev/zero.
        std::filesystem::remove_all(file);
        plant();
        try {
            oslayer::seeds::readSeed("services");
            // ADD_FAILURE records the failure without throwing, so the handler below doesn't
            // swallow it.
            ADD_FAILURE() << "read without an error";
        } catch (const std::runtime_error& error) {
            // rfind with position 0 is a starts-with test: the message must begin with this text,
            // and whatever follows, such as the size limit, is left open.
            EXPECT_EQ(std::string(error.what()).rfind("malformed machine seed " + file.string() + ": " + expected, 0), 0u)
                << error.what();
        }
    }
    std::filesystem::remove_all(file);
    // A missing seed is a normal state and reads as null, unlike the malformed ones above.
    EXPECT_TRUE(oslayer::seeds::readSeed("services").isNull());
}

} // namespace

namespace {

TEST(MachineTool, SeedsStartsAsTheConsoleUser)
{
    const testing_support::TemporaryMachineRoot root;
    seedCurrentProcessElevated(true);
    // The tool's session and the token query must speak of the same user, so the SID is derived
    // from this process's uid.
    const std::string user = sidForUid(::getuid());
    expectSuccess({"users", "session", "1", user, "--groups", std::string(usersGroupSid) + ",S-1-5-32-551",
                   "--linked-admin"});
    // The value with a space travels as one argument, and "EMPTY=" sets a variable to an empty
    // value, which must still appear in the block.
    expectSuccess({"users", "environment", user, "GREETING=hello there", "EMPTY="});
    expectSuccess({"users", "elevation", "/opt/setup", "740"});
    const auto window = runTool({"desktop", "window", "77"});
    EXPECT_EQ(window.exitCode, 0) << window.err;

    Handle token = NULL_HANDLE;
    ASSERT_TRUE(wtsQueryUserToken(1, token));
    TokenLinkedTokenInformation linked;
    std::uint32_t length = 0;
    ASSERT_TRUE(getTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, length));
    TokenElevationInformation elevation;
    // The session's own token leads to a second, linked one, and it is this one that
    // --linked-admin makes elevated.
    ASSERT_TRUE(getTokenInformation(linked.linkedToken, TokenElevation, &elevation, sizeof elevation, length));
    EXPECT_EQ(elevation.tokenIsElevated, 1u);
    void* block = nullptr;
    ASSERT_TRUE(createEnvironmentBlock(block, token, false));
    // An unreadable block becomes an empty list, so the searches below fail cleanly instead of
    // dereferencing an empty optional.
    const auto variables = internals::environmentVariables(block, true).value_or(std::vector<std::string>{});
    EXPECT_NE(std::find(variables.begin(), variables.end(), "GREETING=hello there"), variables.end());
    EXPECT_NE(std::find(variables.begin(), variables.end(), "EMPTY="), variables.end());
    destroyEnvironmentBlock(block);
    // The linked token is a handle of its own and is closed apart from the token it came from.
    closeHandle(linked.linkedToken);
    closeHandle(token);
    EXPECT_EQ(elevationRequiredError("/opt/setup"), ERROR_ELEVATION_REQUIRED);
    ASSERT_EQ(windowTable().size(), 1u);
    EXPECT_EQ(window.out, std::to_string(static_cast<std::uintptr_t>(windowTable()[0].first)) + "\n");
    EXPECT_EQ(windowTable()[0].second, 77u);

    // The program does not exist, but the prompt is recorded all the same, with its quoted
    // parameters unchanged. The outcome is "accept" because no consent policy was seeded.
    shellExecute(NULL_HANDLE, "runas", "/nonexistent/setup", "/quiet \"a b\"", "/tmp", SW_SHOWNORMAL);
    const auto prompts = runTool({"users", "prompts"});
    EXPECT_EQ(prompts.out, "/nonexistent/setup\t/quiet \"a b\"\t/tmp\taccept\n");
    // "=x" has no variable name, so it is a usage error with exit code 2.
    EXPECT_EQ(runTool({"users", "environment", user, "=x"}).exitCode, 2);
    EXPECT_EQ(runTool({"users", "session", "1", user, "--bogus"}).exitCode, 2);
    EXPECT_NE(runTool({"desktop", "window", "many"}).exitCode, 0);
    // "none" takes the requirement away again, so the same path then reports ERROR_SUCCESS.
    EXPECT_EQ(runTool({"users", "elevation", "/opt/setup", "none"}).exitCode, 0);
    EXPECT_EQ(elevationRequiredError("/opt/setup"), ERROR_SUCCESS);
}

} // namespace
