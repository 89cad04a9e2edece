// updater/service_client/UserSessionProcess.h: starting a process in the user's session.

#include "oslayer/processes/CommandLine.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/UserSessions.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/UserSeeds.h"
#include "testing/LogCapture.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"
#include "updater/service_client/UserSessionProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace holvex::operating_system;
using holvex::process_launching::Pid;
using testing_support::Recording;

/// A machine whose console session belongs to this host's account (a standard user unless a test
/// gives it a linked administrator token), with the recorder's output named in the user's own
/// environment.
class RunUserProcessTest : public ::testing::Test {
protected:
    // Elevation is needed for querying the user's token; FailsWithoutAConsoleUser turns it off to
    // see that query fail. GREETING is given to the user alone, so its presence in a recording
    // tells whose environment the child received, while the output path is given to both accounts
    // because either may run the recorder.
    void SetUp() override
    {
        oslayer::seedCurrentProcessElevated(true);
        seedUser(false);
        oslayer::seedUserEnvironment(userSid, {{"ORV_RECORDER_OUTPUT", output().string()}, {"GREETING", "hello"}});
        oslayer::seedUserEnvironment(oslayer::localSystemSid, {{"ORV_RECORDER_OUTPUT", output().string()}});
    }

    // With splitAdministrator the session's own token stays an ordinary one and the
    // administrator's rights sit in the linked token, as UAC arranges it. Calling this again
    // replaces the user of session 1.
    void seedUser(bool splitAdministrator)
    {
        oslayer::SessionUser user;
        user.userSid = userSid;
        if (splitAdministrator) {
            user.linked = oslayer::TokenIdentity{};
            user.linked->elevated = true;
            user.linked->groups = {oslayer::usersGroupSid, oslayer::administratorsGroupSid};
        }
        oslayer::seedSessionUser(1, user);
    }

    std::filesystem::path output() const { return root.path() / "record"; }

    Recording waitForRecord() { return testing_support::expectRecording(output()); }

    std::int32_t run(bool elevated, bool allowSystemImpersonation, const std::string& directory = "")
    {
        // The old record is removed so that waitForRecord() cannot pick up the one from an earlier
        // run() in the same test. The id is reset so that a failed start can be seen to leave it
        // empty.
        std::filesystem::remove(output());
        pid = Pid();
        return RunUserProcess(recorder, commandLine, directory, elevated, pid, allowSystemImpersonation);
    }

    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture log;
    testing_support::ScopedVariable account{oslayer::processAccountVariable, nullptr};
    const std::string userSid = oslayer::sidForUid(::getuid());
    const std::string recorder = testing_support::recorderPath();
    // Members are initialised in the order they are declared, so recorder has to stay above this
    // line. The quoted "a b" must reach the program as one argument.
    const std::string commandLine = oslayer::quoteProgram(recorder) + " -p \"a b\"";
    Pid pid;
};

TEST_F(RunUserProcessTest, StartsWithTheUsersEnvironmentInTheProgramsFolder)
{
    ASSERT_EQ(run(false, false), runUserProcessSucceeded) << log.dump();
    // RunUserProcess() returns while the recorder may still be writing, so the record has to be
    // waited for.
    const Recording recording = waitForRecord();
    // The command line names the program itself first, so the recorder's path comes back as the
    // first argument.
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "-p", "a b"}));
    EXPECT_EQ(recording.workingDirectory, std::filesystem::path(recorder).parent_path().string());
    EXPECT_EQ(recording.environment.at("GREETING"), "hello");
    // The test's own environment holds this variable; its absence shows that the child's
    // environment was built for the user and not inherited.
    EXPECT_EQ(recording.environment.count(oslayer::machineRootVariable), 0u);
    EXPECT_EQ(recording.pid, pid.value());
    EXPECT_TRUE(log.contains("RunUserProcess will use current user impersonation for elevated process: " + commandLine));
    EXPECT_TRUE(log.contains("Default working dir: " + std::filesystem::path(recorder).parent_path().string()));
    // This wait may fail without failing the start, as the success result above shows.
    EXPECT_TRUE(log.contains("Waiting for process initialization failed for " + recorder + "."));
    EXPECT_TRUE(log.contains(fmt::format("Created not elevated process (id: {}) as user. Process path: {}, command "
                                         "line {}, working directory: {}",
                                         pid, recorder, commandLine,
                                         std::filesystem::path(recorder).parent_path().string())));

    // An explicit directory takes the place of the program's folder.
    ASSERT_EQ(run(false, false, root.path().string()), runUserProcessSucceeded);
    EXPECT_EQ(waitForRecord().workingDirectory, root.path().string());
}

TEST_F(RunUserProcessTest, FailsWithoutAConsoleUser)
{
    oslayer::seedActiveConsoleSession(oslayer::NO_CONSOLE_SESSION);
    EXPECT_EQ(run(false, false), runUserProcessFailed);
    EXPECT_TRUE(log.contains("Failed to get active console session ID."));
    EXPECT_EQ(pid, Pid());

    oslayer::seedActiveConsoleSession(std::nullopt);
    // There is a session to ask about again, so the failure moves one step further, to the token
    // query, which a process without elevation is refused.
    oslayer::seedCurrentProcessElevated(false);
    EXPECT_EQ(run(false, false), runUserProcessFailed);
    EXPECT_TRUE(log.contains("Couldn't get query user token, error code 1314"));
    EXPECT_FALSE(std::filesystem::exists(output()));
}

TEST_F(RunUserProcessTest, ElevatedStartOfAStandardUserTakesSystemsTokenOnlyWhenAllowed)
{
    // This variable makes the test count as SYSTEM; TokenQuestions uses it the same way to get a
    // yes from isRunBySystem().
    testing_support::ScopedVariable system{oslayer::processAccountVariable, oslayer::localSystemSid};
    ASSERT_EQ(run(true, true), runUserProcessSucceeded) << log.dump();
    Recording recording = waitForRecord();
    EXPECT_EQ(recording.environment.at("USERNAME"), "SYSTEM");
    EXPECT_EQ(recording.environment.at(oslayer::processAccountVariable), oslayer::localSystemSid);
    // SYSTEM's environment was seeded without GREETING, so the child did not get the user's.
    EXPECT_EQ(recording.environment.count("GREETING"), 0u);
    EXPECT_TRUE(log.contains("RunUserProcess will use SYSTEM impersonation for elevated process: " + commandLine));
    EXPECT_TRUE(log.contains("Created elevated process"));

    // Without the permission the user's own token is used: no linked token, so not elevated.
    ASSERT_EQ(run(true, false), runUserProcessSucceeded);
    recording = waitForRecord();
    // The caller still counts as SYSTEM here. The missing permission alone decides that the child
    // runs with the user's token and environment.
    EXPECT_EQ(recording.environment.at("GREETING"), "hello");
    EXPECT_EQ(recording.environment.count(oslayer::processAccountVariable), 0u);
}

TEST_F(RunUserProcessTest, ProgramNeedingElevationGivesTwoOnlyForAnElevatedStart)
{
    // The same refusal is met twice below and reported differently: an elevated start gets its own
    // result code, a plain start the general failure with the error number in the log.
    oslayer::seedElevationRequired(recorder, oslayer::ERROR_ELEVATION_REQUIRED);
    EXPECT_EQ(run(true, false), runUserProcessElevationRequired);
    EXPECT_TRUE(log.contains("Couldn't create process as user due to elevation issues"));
    EXPECT_EQ(run(false, false), runUserProcessFailed);
    EXPECT_TRUE(log.contains(fmt::format("Couldn't create process as user.\nProcess path: {}, command line {}, working "
                                         "directory: {}, error code 740",
                                         recorder, commandLine, std::filesystem::path(recorder).parent_path().string())));
    EXPECT_FALSE(std::filesystem::exists(output()));

    // A split administrator's linked token is elevated, so the same program starts.
    seedUser(true);
    EXPECT_EQ(run(true, false), runUserProcessSucceeded) << log.dump();
    // The linked token belongs to the same user, so the child still has that user's environment.
    EXPECT_EQ(waitForRecord().environment.at("GREETING"), "hello");
}

TEST_F(RunUserProcessTest, TokenQuestions)
{
    EXPECT_FALSE(isRunBySystem());
    EXPECT_TRUE(log.contains("Current process is not run by SYSTEM. Code: "));
    {
        // The inner scope ends the SYSTEM setting before the token cases below.
        testing_support::ScopedVariable system{oslayer::processAccountVariable, oslayer::localSystemSid};
        EXPECT_TRUE(isRunBySystem());
        EXPECT_TRUE(log.contains("Current process is run by SYSTEM."));
    }

    struct Case {
        bool split;
        std::vector<std::string> groups;
        bool admin;
    };
    // The cases are a standard user, a direct member of the administrators group without a linked
    // token, and a split administrator. The last has no group in the token itself, so the yes must
    // come from the linked one.
    for (const Case& item : {Case{false, {}, false}, Case{false, {oslayer::administratorsGroupSid}, true},
                             Case{true, {}, true}}) {
        oslayer::SessionUser user;
        user.userSid = userSid;
        user.groups = item.groups;
        if (item.split) {
            user.linked = oslayer::TokenIdentity{};
            user.linked->elevated = true;
            user.linked->groups = {oslayer::administratorsGroupSid};
        }
        oslayer::seedSessionUser(1, user);
        oslayer::Handle handle = oslayer::NULL_HANDLE;
        ASSERT_TRUE(oslayer::wtsQueryUserToken(1, handle));
        // The query hands over an open handle; the wrapper owns it from here and closes it at the
        // end of each round.
        const UniqueHandle token(handle);
        EXPECT_EQ(isUserAdmin(token.get()), item.admin) << item.split << item.groups.size();

        // The elevated duplicate is the linked token when there is one, else the token itself.
        UniqueHandle primary;
        ASSERT_TRUE(duplicatePrimaryToken(token.get(), true, primary));
        oslayer::TokenElevationInformation elevation;
        std::uint32_t length = 0;
        ASSERT_TRUE(oslayer::getTokenInformation(primary.get(), oslayer::TokenElevation, &elevation, sizeof elevation,
                                                 length));
        // The second case is an administrator whose duplicate is nevertheless not elevated:
        // without a linked token the session's own token is copied as it is.
        EXPECT_EQ(elevation.tokenIsElevated != 0, item.split);
    }
    // Comes from the two cases without a linked token, where its absence is an accepted answer and
    // not a failure.
    EXPECT_TRUE(log.contains("Unable to get unfiltered token, error: '1312'. Assuming UAC is disabled."));

    UniqueHandle primary;
    // An invalid handle is different from a missing linked token: there is nothing to fall back
    // on, so the call fails and leaves the output handle unset.
    EXPECT_FALSE(duplicatePrimaryToken(oslayer::Handle{98765}, true, primary));
    EXPECT_TRUE(log.contains("Couldn't get TokenLinkedToken from user token, error code 6"));
    EXPECT_FALSE(primary.isValid());
}

} // namespace
