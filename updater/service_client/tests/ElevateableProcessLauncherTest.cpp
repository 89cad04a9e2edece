// updater/service_client/ElevateableProcessLauncher.h: starts through the service or consent.

#include "updater/service_client/ElevateableProcessLauncher.h"
#include "diagnostics/ProblemMessageSender.h"
#include "environment/ConfigurationProvider.h"
#include "foundation/json/Json.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/files/Shortcuts.h"
#include "oslayer/processes/UserSessions.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ShellSeeds.h"
#include "oslayer/seeds/UserSeeds.h"
#include "platform/Preferences.h"
#include "platform/ProcessQueries.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ReportCollector.h"
#include "testing/ReusedProcessIds.h"
#include "testing/ScopedVariable.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"
#include "updater/service_client/ServiceProcessLauncher.h"
#include "updater/service_client/tests/FakeServiceFixture.h"
#include "updater/service_client/tests/ServiceClientTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

// Checks which way a launcher starts a program, plainly, through the privileged service or by a
// consent prompt, and what it does when one way is refused. Seeds set the state of the machine
// (elevation, sessions, consent policy) and a fake service follows a script, while real child
// processes are started, mostly a recorder that writes its arguments, process id and environment
// to a file. The fixture hands the launcher callbacks that read its own fields, and the tests then
// compare the recording, the service's record, the log and the posted problem messages. Seeds have
// to be in place before the launch they affect, and an old recording removed before the next one
// is awaited.
extern char** environ;

namespace {

using namespace holvex;
using operating_system::ElevateableProcessLauncher;
using process_launching::ElevationMode;
using process_launching::LaunchedInfo;
using process_launching::Pid;
using process_launching::ProcessArguments;
using process_launching::ProcessError;
using process_launching::StartInfo;
using testing_support::Recording;

/// The client the launcher makes, noting what each run request asked for.
class NotingElevator : public service_message_interchange::ClientServiceInterface {
public:
    // The list is held by reference and belongs to the creator, so it must outlive the elevator.
    // That lets notes from several elevators made by the launcher's factory gather in one place.
    NotingElevator(service_message_interchange::ClientServiceSettings settings, std::vector<bool>& impersonation)
        : ClientServiceInterface(std::move(settings)), impersonation_(impersonation)
    {
    }

    service_library::ServiceRunProcessResult runProcess(const std::string& executablePath,
                                                        const ProcessArguments& arguments,
                                                        const std::string& workingDirectory, bool elevated, Pid& pid,
                                                        bool allowSystemImpersonation) override
    {
        // Noted before the request is forwarded, so a refused call leaves an entry too. There is
        // one entry per call, not per message sent: a single call can send many requests to the
        // service.
        impersonation_.push_back(allowSystemImpersonation);
        return ClientServiceInterface::runProcess(executablePath, arguments, workingDirectory, elevated, pid,
                                                  allowSystemImpersonation);
    }

private:
    std::vector<bool>& impersonation_;
};

/// The fake service as the client service of a machine whose user is not elevated (the service,
/// running as LocalSystem, is), the problem-reports service on loopback, and the recorder's output.
class ElevateableLauncherTest : public service_client_tests::FakeServiceTest {
protected:
    void SetUp() override
    {
        // The process counts as elevated from here until installService drops it, so a test that
        // installs no service runs with this seed still true. The separate `elevated` field is
        // what the launcher itself is told.
        oslayer::seedCurrentProcessElevated(true);
        FakeServiceTest::SetUp();
        // Points the problem-reports end point at the loopback server's port, which is known only
        // at run time. The trust store set below belongs to the same server, so that its test
        // certificate is accepted over HTTPS.
        const std::string document =
            R"({"end_points": {"problem-reports": "127.0.0.1:)" + std::to_string(server.port()) + R"("}})";
        configuration::ConfigurationProvider::applyRemoteConfiguration(json::parseObject(document));
        problem_reports::setProblemMessageTrustStore(server.trustStorePath());
    }

    void TearDown() override
    {
        // Both settings are made through functions that take no fixture object, so they would
        // otherwise carry over to the next test in the same process. They are replaced before the
        // base class stops the service.
        problem_reports::setProblemMessageTrustStore("");
        configuration::ConfigurationProvider::applyRemoteConfiguration({});
        FakeServiceTest::TearDown();
    }

    /// The fake service with the script, open to users, and this process no longer elevated.
    void installService(const std::vector<std::string>& script)
    {
        // Raised again because an earlier call may have lowered it. The service is installed and
        // its access list changed while elevated, and the seed is dropped last, so the launch that
        // follows meets the service as an ordinary user.
        oslayer::seedCurrentProcessElevated(true);
        installFake(script);
        oslayer::ServiceHandle handle;
        ASSERT_TRUE(oslayer::openService("HolvexClientService", oslayer::SERVICE_ALL_ACCESS, handle));
        ASSERT_TRUE(oslayer::setServiceAccessList(handle, {{oslayer::worldSid, oslayer::SERVICE_ALL_ACCESS}}));
        oslayer::seedCurrentProcessElevated(false);
    }

    // Builds a launcher whose surroundings are callbacks into this fixture. They read the fields
    // when called, not now, so a test can set `runBySystem` after the launcher exists. Since they
    // capture `this`, the launcher must not outlive the fixture.
    std::unique_ptr<ElevateableProcessLauncher> makeLauncher()
    {
        operating_system::ProcessLauncherSurroundings surroundings;
        surroundings.currentProcessElevated = [this] { return elevated; };
        surroundings.runBySystem = [this] { return runBySystem; };
        surroundings.messageSender = [this]() -> problem_reports::ProblemMessageSender& { return sender; };
        auto launcher = std::make_unique<ElevateableProcessLauncher>(
            [this]() -> std::unique_ptr<operating_system::ProcessElevator> {
                return std::make_unique<NotingElevator>(settings(), impersonation);
            },
            surroundings);
        // Counts failures as the launcher signals them. A launch that is refused one way but
        // succeeds another leaves the count at 0; one that ends in an exception adds 1.
        QObject::connect(launcher.get(), &process_launching::ProcessLauncher::processFailed,
                         [this](const StartInfo&) { ++failures; });
        return launcher;
    }

    // The default arguments include one with a space, so a test can tell whether quoting kept it
    // whole: it must reach the program as the single argument `a b`, not as two.
    StartInfo startInfo(ElevationMode mode, ProcessArguments arguments = {{"-p"}, {"1"}, {"a b"}})
    {
        StartInfo info;
        info.command = recorder;
        info.arguments = std::move(arguments);
        info.elevationMode = mode;
        info.bringToForeground = false;
        return info;
    }

    Recording waitForRecord() { return testing_support::expectRecording(output()); }

    /// Starts the recorder through the launcher, then waits until it has recorded and ended.
    void launchRecorderToItsEnd(operating_system::internals::ElevateableProcessLauncherImpl& implementation, Pid& pid,
                                bool& startedElevated)
    {
        // The process id comes back through `pid`, which the wait below then uses. The ASSERT
        // there leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop the test as well.
        implementation.launch(recorder, {}, "", ElevationMode::DontChange, false, pid, startedElevated, false);
        waitForRecord();
        ASSERT_TRUE(testing_support::waitUntil([&] { return !process_launching::isProcessRunning(pid); }))
            << "the recorder " << pid << " did not end";
    }

    /// The problem-message types posted, sorted.
    std::vector<std::string> postedMessages(std::size_t expected)
    {
        // Sends still running are finished first, then the server is given time to have received
        // `expected` requests. Every request the server holds is returned, so a surplus message
        // shows up as a mismatch in the caller's comparison.
        sender.waitForRunningSends();
        server.waitForRequests(expected);
        std::vector<std::string> types;
        for (const auto& request : server.requests()) {
            std::istringstream body(request.body);
            // The body is a URL-encoded form whose `problem_message` field holds the report as
            // JSON text, so it is decoded twice: first the form, then the JSON.
            Poco::Net::HTMLForm form;
            form.read(body);
            Poco::JSON::Parser parser;
            const auto root = parser.parse(form.get("problem_message")).extract<Poco::JSON::Object::Ptr>();
            types.push_back(root->getValue<std::string>("ProblemReport"));
            // Keeps the arguments of the last message of this type for the test to inspect. They
            // are null until postedMessages has run and met such a message.
            if (types.back() == "Unexpected-Elevation-Required") {
                unexpectedArguments = root->getObject("Arguments");
            }
        }
        // Sorted because the tests care which messages were posted, not in what order they
        // arrived.
        std::sort(types.begin(), types.end());
        return types;
    }

    std::size_t launchRequests() const
    {
        const auto lines = records();
        // The trailing space ends the number, so a type that merely begins with the same digits is
        // not counted: for type 3, a line starting with `30 ` would not match.
        const std::string type = std::to_string(protocols::client_service::LAUNCH_ELEVATED_REQUEST) + " ";
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(type, 0) == 0; }));
    }

    std::filesystem::path output() const { return folder_.file("recording"); }

    // Members are built in this order and destroyed in reverse. `sender` takes references or
    // values from `reports` and `preferences`, so it has to come after them, and it is gone before
    // the server it posts to.
    report_test::ReportCollector reports;
    testing_support::HttpsTestServer server;
    preferences::Preferences preferences;
    problem_reports::ProblemMessageSender sender{preferences, reports.clock};
    // Tells the recorder where to write; programs that inherit this process's environment pick it
    // up. The path comes from the base class's folder, which is already built when this member is
    // initialised.
    testing_support::ScopedVariable recorderOutput{"ORV_RECORDER_OUTPUT", output().c_str()};
    testing_support::ScopedVariable account{oslayer::processAccountVariable, nullptr};
    const std::string recorder = testing_support::recorderPath();
    bool elevated = false;
    bool runBySystem = false;
    int failures = 0;
    std::vector<bool> impersonation;
    Poco::JSON::Object::Ptr unexpectedArguments;
};

TEST_F(ElevateableLauncherTest, ServiceRefusalFallsBackToTheConsentPromptWithTheWholeCommandLine)
{
    // One elevation attempt sends 30 launch requests before it gives up, so 30 refusals are
    // scripted. The checks below show both sides of this: 30 requests in the service's record but
    // one entry in `impersonation`.
    installService({"code 401 *30"});
    auto launcher = makeLauncher();
    const LaunchedInfo launched = launcher->launch(startInfo(ElevationMode::Elevate));
    EXPECT_TRUE(launched.elevated);
    EXPECT_EQ(launched.exitCode, 0);

    const auto prompts = oslayer::consentPrompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].file, recorder);
    EXPECT_EQ(prompts[0].parameters, "\"" + recorder + "\" -p 1 \"a b\"");
    EXPECT_EQ(prompts[0].directory, "");
    // The command stands first among the parameters too, so the program sees its own path first.
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, recorder, "-p", "1", "a b"}));
    // The id reported to the caller must be that of the program itself, not of some process in
    // between.
    EXPECT_EQ(recording.pid, launched.pid.value());

    EXPECT_EQ(launchRequests(), 30u);
    EXPECT_EQ(impersonation, std::vector<bool>{false});
    EXPECT_TRUE(log_.contains("Failed launching '" + recorder + "' due to elevation failure; attempting UAC-based launch."));
    EXPECT_TRUE(log_.contains(fmt::format("UAC launch succeeded with PID {}.", launched.pid)));
    EXPECT_EQ(failures, 0);
}

TEST_F(ElevateableLauncherTest, RefusedConsentStartsAProgramThatCanRunUnelevated)
{
    // The service refuses all 30 requests and the user declines the prompt, which leaves a plain
    // start. That start succeeds, so the launch reports `elevated` as false and no failure is
    // signalled, although the failed elevation is still logged and posted.
    installService({"code 401 *30"});
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Decline, 0});
    auto launcher = makeLauncher();
    const LaunchedInfo launched = launcher->launch(startInfo(ElevationMode::Elevate));
    EXPECT_FALSE(launched.elevated);
    // The recorder's path appears once here, as argv[0]. The start after consent shows it twice,
    // because there the command is also part of the parameters.
    EXPECT_EQ(waitForRecord().arguments, (std::vector<std::string>{recorder, "-p", "1", "a b"}));
    EXPECT_TRUE(log_.contains("Failed to launch the process. Error Message: Failed launching process which requires "
                              "elevation."))
        << log_.dump();
    EXPECT_TRUE(log_.contains("UAC launch failed; aborting."));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(postedMessages(1), std::vector<std::string>{"Process-Require-Elevation-Failure"});
}

TEST_F(ElevateableLauncherTest, RefusedConsentForAProgramThatNeedsElevationFails)
{
    oslayer::seedElevationRequired(recorder, oslayer::ERROR_ELEVATION_REQUIRED);
    // The launcher tries to elevate twice: first because the mode asks for it, then again because
    // the plain start is refused with ERROR_ELEVATION_REQUIRED. Each attempt uses up 30 refusals,
    // so 60 are scripted, and the counts of 2 for prompts, log lines and impersonation entries
    // follow from the same path.
    installService({"code 401 *60"});
    oslayer::seedConsentPolicy({oslayer::ConsentPolicy::Decline, 0});
    auto launcher = makeLauncher();
    try {
        launcher->launch(startInfo(ElevationMode::Elevate));
        ADD_FAILURE() << "the launch succeeded";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.message(), "Failed launching process which requires elevation.");
    }
    // The failure is signalled once for the whole launch, not once per attempt.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log_.count("UAC launch failed; aborting."), 2u);
    EXPECT_EQ(oslayer::consentPrompts().size(), 2u);
    // No recording means that the program did not run by any of the ways tried.
    EXPECT_FALSE(std::filesystem::exists(output()));
    // The second refusal's message falls within the 600 s of the first.
    EXPECT_EQ(postedMessages(2),
              (std::vector<std::string>{"Process-Require-Elevation-Failure", "Unexpected-Elevation-Required"}));
    EXPECT_EQ(impersonation, (std::vector<bool>{false, false}));
}

TEST_F(ElevateableLauncherTest, ProgramThatNeedsElevationIsStartedByTheServiceWithoutImpersonation)
{
    oslayer::seedElevationRequired(recorder, oslayer::ERROR_ELEVATION_REQUIRED);
    installService({});
    auto launcher = makeLauncher();
    // The mode asks for no change of elevation, so the plain start is tried first. Its refusal
    // sends the launcher to the service, and the result is reported as elevated even though the
    // caller never asked for that.
    const LaunchedInfo launched = launcher->launch(startInfo(ElevationMode::DontChange));
    EXPECT_TRUE(launched.elevated);
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "-p", "1", "a b"}));
    EXPECT_EQ(recording.pid, launched.pid.value());
    EXPECT_EQ(impersonation, std::vector<bool>{false});
    EXPECT_TRUE(oslayer::consentPrompts().empty());
    EXPECT_TRUE(log_.contains("Launching '" + recorder + "' with administrator privileges because it requires elevation."));
    const auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    // "<type> <sequence number> <hmac> <behaviour> <details>"
    const std::string type = std::to_string(protocols::client_service::LAUNCH_ELEVATED_REQUEST) + " ";
    const std::string rest = fmt::format(" ok real arguments=\"{}\" -p 1 \"a b\" ", recorder);
    // Only the start and the end of the line are compared, since the hmac between them cannot be
    // predicted here. The size check comes first because the subtraction would wrap around for a
    // shorter line and substr would throw.
    EXPECT_EQ(lines[0].rfind(type, 0), 0u) << lines[0];
    ASSERT_GE(lines[0].size(), rest.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - rest.size()), rest);

    // The message is posted although the launch succeeded. This call also fills
    // `unexpectedArguments`, so it has to come before the checks on it.
    EXPECT_EQ(postedMessages(1), std::vector<std::string>{"Unexpected-Elevation-Required"});
    ASSERT_FALSE(unexpectedArguments.isNull());
    EXPECT_EQ(unexpectedArguments->getValue<std::string>("filename"), "orv-recorder");
    EXPECT_EQ(unexpectedArguments->getValue<std::string>("command"), recorder);
    // The report joins the arguments with plain spaces and no quotes, unlike the command line sent
    // to the service, which has `\"a b\"`.
    EXPECT_EQ(unexpectedArguments->getValue<std::string>("arguments"), "-p 1 a b");
}

TEST_F(ElevateableLauncherTest, ExitOfAServiceStartIsAskedOfTheServiceOnlyWithImpersonation)
{
    installService({});
    auto launcher = makeLauncher();
    StartInfo info;
    info.command = "/bin/sh";
    info.arguments = {{"-c"}, {"exit 7"}};
    // In this mode the launcher asks the service for the exit code, so the real value 7 comes back
    // and the last record is a wait request. The success range has to admit 7, hence
    // GreaterThanZero.
    info.elevationMode = ElevationMode::ElevateAllowSystemImpersonation;
    info.bringToForeground = false;
    info.successRange = process_launching::SuccessRange::GreaterThanZero;
    EXPECT_EQ(launcher->launch(info).exitCode, 7) << log_.dump();
    EXPECT_EQ(impersonation, std::vector<bool>{true});
    const std::string waitType = std::to_string(protocols::client_service::WAIT_FOR_EXIT_REQUEST) + " ";
    EXPECT_EQ(records().back().rfind(waitType, 0), 0u);

    // Elevate waits here: the service's child is no child of this process, so its code is unknown.
    info.elevationMode = ElevationMode::Elevate;
    // An unknown exit code is reported as 0, so the success range changes with the mode; the shell
    // still exits with 7. That the last record is no wait request shows the service was not asked.
    info.successRange = process_launching::SuccessRange::Zero;
    EXPECT_EQ(launcher->launch(info).exitCode, 0);
    EXPECT_TRUE(log_.contains("Failed getting process exit code. Returning 0."));
    EXPECT_NE(records().back().rfind(waitType, 0), 0u);
}

TEST_F(ElevateableLauncherTest, DeelevatedStartsFromAnAdministratorAndFromSystem)
{
    elevated = true;
    auto launcher = makeLauncher();
    // No desktop shell: the step's text is the cause.
    try {
        // The error's message names only the program, while the reason sits in the root exception,
        // so the two are checked separately.
        launcher->launch(startInfo(ElevationMode::Deelevate));
        ADD_FAILURE() << "the launch succeeded";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.message(), "Failed to launch process " + recorder + ".");
        EXPECT_NE(error.rootException().find("No desktop shell is present."), std::string::npos) << error.rootException();
    }
    EXPECT_EQ(failures, 1);

    oslayer::ProcessRecord shell;
    // The process record and the desktop shell must name the same id, here 4242. The record
    // carries the current user's SID, which gives the launcher an ordinary user's shell to start
    // from.
    shell.processId = 4242;
    shell.exeFile = "explorer.exe";
    shell.userSid = oslayer::currentUserSid();
    oslayer::seedProcess(shell);
    oslayer::seedDesktopShell(4242);
    LaunchedInfo launched = launcher->launch(startInfo(ElevationMode::Deelevate));
    EXPECT_FALSE(launched.elevated);
    Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "-p", "1", "a b"}));
    EXPECT_TRUE(log_.contains("De-elevating while running as admin user."));
    EXPECT_TRUE(log_.contains("Process " + recorder + " started deelevated successfully."));

    // As SYSTEM the start goes to the console user's session, with the user's environment.
    runBySystem = true;
    oslayer::seedCurrentProcessElevated(true);
    oslayer::SessionUser user;
    user.userSid = oslayer::currentUserSid();
    oslayer::seedSessionUser(1, user);
    // The program gets this seeded environment rather than this process's, so the recorder's
    // output variable has to be repeated in it or no recording would appear at the expected path.
    // `GREETING` exists nowhere else in the test and proves which environment was used.
    oslayer::seedUserEnvironment(user.userSid, {{"ORV_RECORDER_OUTPUT", output().string()}, {"GREETING", "hi"}});
    // Without this, the wait below could be satisfied by the recording of the previous launch.
    std::filesystem::remove(output());
    const std::string secret = "secret-session-token-0123456789";
    // The second value marks the argument as sensitive. It must reach the program unchanged yet
    // stay out of the log, where the expected command line stops after `\"a b\" `.
    launched = launcher->launch(startInfo(ElevationMode::Deelevate, {{"-p"}, {"1"}, {"a b"}, {secret, true}}));
    recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "-p", "1", "a b", secret}));
    EXPECT_FALSE(log_.contains(secret)) << log_.dump();
    EXPECT_TRUE(log_.contains("RunUserProcess will use current user impersonation for elevated process: \"" + recorder
                              + "\" -p 1 \"a b\" "));
    EXPECT_EQ(recording.environment.at("GREETING"), "hi");
    // No initial directory was given, so this way of starting falls back to the folder of the
    // program.
    EXPECT_EQ(recording.workingDirectory, std::filesystem::path(recorder).parent_path().string());
    EXPECT_EQ(recording.pid, launched.pid.value());
    EXPECT_TRUE(log_.contains("De-elevating while running as system user."));

    // With no console session there is no user to start the program for, so the launch fails
    // instead of running it as SYSTEM.
    oslayer::seedActiveConsoleSession(oslayer::NO_CONSOLE_SESSION);
    EXPECT_THROW(launcher->launch(startInfo(ElevationMode::Deelevate)), ProcessError);
    EXPECT_TRUE(log_.contains("Failed to get active console session ID."));
}

TEST_F(ElevateableLauncherTest, ShortcutIsStartedAsADocumentWithItsFirstArgumentOnly)
{
    const std::string shortcut = folder_.file("Game.LNK");
    ASSERT_TRUE(oslayer::writeShortcut(shortcut, {recorder, "--from-link", ""}));
    auto launcher = makeLauncher();
    // Of these two arguments just `-x` arrives, placed after the link's own `--from-link`. The
    // recorder's reported id and folder show that the link's target was run, with the initial
    // directory from the start info.
    StartInfo info = startInfo(ElevationMode::DontChange, {{"-x"}, {"not passed"}});
    info.command = shortcut;
    info.initialDirectory = folder_.path();
    const LaunchedInfo launched = launcher->launch(info);
    const Recording recording = waitForRecord();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{recorder, "--from-link", "-x"}));
    EXPECT_EQ(recording.workingDirectory, folder_.path());
    EXPECT_EQ(recording.pid, launched.pid.value());
    EXPECT_FALSE(launched.elevated);
}

TEST_F(ElevateableLauncherTest, WindowsOfAProcessAreBroughtToTheFront)
{
    // No window has been seeded for this process yet, so there is nothing to bring forward and the
    // answer is false.
    EXPECT_FALSE(operating_system::bringProcessWindowsToForeground(Pid(oslayer::getCurrentProcessId())));
    // Another process's window first: an id that is never this process's own (a fixed one is, now
    // and then, where process ids wrap at 32768).
    oslayer::seedWindow(oslayer::getCurrentProcessId() + 1);
    // Two windows belong to this process, and the first one seeded is expected in front. The
    // foreign window seeded before them would be picked by a search that ignored the owner.
    const oslayer::Window own = oslayer::seedWindow(oslayer::getCurrentProcessId());
    oslayer::seedWindow(oslayer::getCurrentProcessId());
    EXPECT_TRUE(operating_system::bringProcessWindowsToForeground(Pid(oslayer::getCurrentProcessId())));
    EXPECT_EQ(oslayer::getForegroundWindow(), own);
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_SUCCESS);
}

TEST_F(ElevateableLauncherTest, KillEndsARunningProcessAndOnlyReportsAnEndedOne)
{
    // Uses the implementation directly, with a factory that yields no elevator. That is enough
    // because both the plain start and `kill(false)` work without the service.
    operating_system::internals::ElevateableProcessLauncherImpl implementation(
        [] { return std::unique_ptr<operating_system::ProcessElevator>(); }, {});
    Pid pid;
    // Starts as true so that the check below proves the launch wrote the value.
    bool startedElevated = true;
    ASSERT_NO_FATAL_FAILURE(launchRecorderToItsEnd(implementation, pid, startedElevated));
    EXPECT_FALSE(startedElevated);
    EXPECT_EQ(implementation.currentProcessId(), pid);
    EXPECT_NO_THROW(implementation.kill(false));
    EXPECT_TRUE(log_.contains(fmt::format("Did not kill process PID {}, as it's not running.", pid)));
    // Finding the process already ended leaves the remembered id in place, whereas ending a
    // running one clears it, as the last checks show.
    EXPECT_EQ(implementation.currentProcessId(), pid);

    // Set after the first run, so that just the second recorder lives on for 10 s. A launch that
    // waited for the program's end would then overrun the 3 s limit below.
    testing_support::ScopedVariable delay{"ORV_RECORDER_DELAY_MS", "10000"};
    std::filesystem::remove(output());
    // A program that runs on is recorded, its creation time with it, without waiting for its end.
    const auto launched = std::chrono::steady_clock::now();
    implementation.launch(recorder, {}, "", ElevationMode::DontChange, false, pid, startedElevated, false);
    EXPECT_LT(std::chrono::steady_clock::now() - launched, std::chrono::seconds(3));
    waitForRecord();
    implementation.kill(false);
    EXPECT_EQ(implementation.currentProcessId(), Pid());
    // Asked with the local `pid`, because the implementation has already forgotten its own. The
    // code 1 marks a process that was ended rather than one that finished with 0.
    EXPECT_EQ(process_launching::waitForExitCode(pid), fundamentals::Optional<std::int32_t>(1));
}

/// A privileged helper as the service is one, knowing a process by its id alone: it notes each id
/// it is asked to end or wait for, and answers that it did.
class ByIdElevator : public service_message_interchange::ClientServiceInterface {
public:
    // The list of ids belongs to the test and must outlive this object. An empty list afterwards
    // means the service was never consulted.
    explicit ByIdElevator(std::vector<Pid>& asked) : asked_(asked) {}

    bool killProcess(Pid pid) override
    {
        asked_.push_back(pid);
        return true;
    }

    fundamentals::Optional<std::int32_t> waitForExit(Pid pid) override
    {
        asked_.push_back(pid);
        // Differs from the 0 the test expects, so an answer taken from the service would be
        // noticed.
        return fundamentals::Optional<std::int32_t>(7);
    }

private:
    std::vector<Pid>& asked_;
};

/// A privileged helper whose process has ended, its id free, by the time its answer arrives, as a
/// short program started by the service may have: it starts one outside this process and waits
/// for its end before it answers with its id.
class EndedStartElevator : public ByIdElevator {
public:
    using ByIdElevator::ByIdElevator;

    // Ignores the requested program and runs `true` instead. Waiting for it also reaps it, and
    // until a child is reaped its id stays taken, so this is what makes the id available for
    // another process before the caller learns it.
    service_library::ServiceRunProcessResult runProcess(const std::string&, const ProcessArguments&,
                                                        const std::string&, bool, Pid& pid, bool) override
    {
        char program[] = "true";
        char* const arguments[] = {program, nullptr};
        pid_t child = -1;
        // posix_spawnp returns an error number instead of setting errno, so any non-zero result is
        // a failure and `child` is not used.
        if (::posix_spawnp(&child, program, nullptr, nullptr, arguments, environ) != 0) {
            return service_library::ServiceRunProcessResult::Failure;
        }
        ::waitpid(child, nullptr, 0);
        pid = Pid(static_cast<std::uint32_t>(child));
        return service_library::ServiceRunProcessResult::Success;
    }
};

TEST_F(ElevateableLauncherTest, KillAndWaitLeaveAloneTheProcessGivenTheIdOfTheEndedOne)
{
    struct Case {
        const char* name;
        bool throughService;
        ElevationMode mode;
        /// Started by the service, ended before its answer came; else started here and waited for.
        bool serviceStart;
    };
    const Case cases[] = {
        {"by this process", false, ElevationMode::DontChange, false},
        {"through the privileged service", true, ElevationMode::ElevateAllowSystemImpersonation, false},
        {"a service start, by this process", false, ElevationMode::Elevate, true},
        {"a service start, through the privileged service", true, ElevationMode::ElevateAllowSystemImpersonation,
         true},
    };
    // Each case has its own launcher and list of asked ids. `throughService` chooses who would
    // carry out the kill and the wait, while `serviceStart` chooses how the id was first learnt;
    // the id must be recognised as stale in all four combinations.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pid> asked;
        operating_system::ProcessLauncherSurroundings surroundings;
        surroundings.currentProcessElevated = [] { return false; };
        operating_system::internals::ElevateableProcessLauncherImpl implementation(
            [&asked] {
                return std::unique_ptr<operating_system::ProcessElevator>(std::make_unique<EndedStartElevator>(asked));
            },
            surroundings);
        // The cases share one output path, so a recording left by the previous case would end the
        // wait for the next one too early.
        std::filesystem::remove(output());
        Pid pid;
        bool startedElevated = true;
        if (c.serviceStart) {
            implementation.launchElevated("/bin/true", {}, "", false, pid, false, c.throughService);
        } else {
            ASSERT_NO_FATAL_FAILURE(launchRecorderToItsEnd(implementation, pid, startedElevated));
        }
        // Started some clock ticks later, as a process given a freed id always is.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Gives the freed id to a `sleep` that runs for 30 s. A negative result means the id could
        // not be obtained, and the test is skipped, since nothing could then be learnt from it.
        const pid_t other = testing_support::startWithProcessId(static_cast<pid_t>(pid.value()), "sleep", {"30"});
        if (other < 0) {
            GTEST_SKIP() << "the id " << pid << " could not be given to another process";
        }

        EXPECT_NO_THROW(implementation.kill(c.throughService));
        EXPECT_TRUE(log_.contains(fmt::format("Did not kill process PID {}, as it's not running.", pid))) << log_.dump();
        // Nor is its end waited for, as the end of the started process.
        const auto waited = std::chrono::steady_clock::now();
        // The result must be 0, not the 7 the elevator would answer. The 10 s limit lies well
        // below the 30 s of the `sleep`, so waiting for the wrong process would exceed it.
        EXPECT_EQ(implementation.waitForExit(c.mode, c.throughService), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(10));
        // Checked once a kill's signal has had time to land.
        EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the process given the id was ended";
        EXPECT_TRUE(log_.contains(fmt::format("process {} has ended and its id names another process", pid)))
            << log_.dump();
        EXPECT_TRUE(asked.empty()) << "the service was asked about " << asked.front();
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
}

TEST_F(ElevateableLauncherTest, QuotedCommandAndItsCommandLine)
{
    // The command goes in front of the three arguments, already wrapped in quotes, which makes
    // four entries. Joining them must not quote it a second time, while `two words` does gain
    // quotes.
    const ProcessArguments quoted = operating_system::withQuotedCommand("/opt/a b/x", {{"-p"}, {"two words"}, {"", false}});
    ASSERT_EQ(quoted.size(), 4u);
    EXPECT_EQ(quoted[0].text, "\"/opt/a b/x\"");
    EXPECT_FALSE(quoted[0].sensitive);
    EXPECT_EQ(operating_system::joinCommandLine(quoted), "\"/opt/a b/x\" -p \"two words\" \"\"");
    EXPECT_EQ(operating_system::joinCommandLine({}), "");

    service_message_interchange::ServiceProcessLauncher launcher;
    // Qt gives a class its own name here only if it declares Q_OBJECT; otherwise the name of its
    // base would be returned. Walking up the superclasses therefore checks the whole chain.
    EXPECT_STREQ(launcher.metaObject()->className(), "holvex::service_message_interchange::ServiceProcessLauncher");
    EXPECT_STREQ(launcher.metaObject()->superClass()->className(), "holvex::operating_system::ElevateableProcessLauncher");
    EXPECT_STREQ(launcher.metaObject()->superClass()->superClass()->className(),
                 "holvex::process_launching::ProcessLauncher");
}

} // namespace
