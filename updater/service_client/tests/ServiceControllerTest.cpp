// updater/service_client/ClientServiceController.h: the service's start, removal and signed install.

#include "oslayer/security/CodeSigning.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "updater/service_client/ClientServiceController.h"
#include "updater/service_client/SystemService.h"
#include "updater/service_client/tests/ServiceClientTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace holvex;
using holvex::service_message_interchange::ClientServiceController;
using service_client_tests::serviceTiming;

namespace {

// The tests run a real process as the service: seed() writes the service entry directly, start()
// launches the program named in it, and TearDown() finds the process again through the same entry.
// Expected results are read partly from the service entry and partly from the captured log, so the
// message texts are part of what is being pinned down.
class ServiceControllerTest : public ::testing::Test {
protected:
    // The tests act as an administrator unless they say otherwise; the install test switches this
    // off for a while to look at the rights of an ordinary user.
    void SetUp() override { oslayer::seedCurrentProcessElevated(true); }
    void TearDown() override
    {
        // Ends the service's process if a test left it running.
        oslayer::ServiceHandle handle;
        // The conditions run left to right: the process id is read only after the open and the
        // query have both succeeded. The test for zero matters because kill() with pid 0 signals
        // the whole process group of the caller, which would include the test program itself.
        // SIGKILL is used since stubbornProgram() ignores SIGTERM.
        oslayer::ServiceStatus status;
        if (oslayer::openService("HolvexClientService", oslayer::SERVICE_ALL_ACCESS, handle) &&
            oslayer::queryServiceStatus(handle, status) && status.processId != 0) {
            ::kill(static_cast<pid_t>(status.processId), SIGKILL);
        }
    }

    // The binary path is a full command line, so it may carry arguments ("/bin/sleep 30") or
    // quotes around the program.
    void seed(const std::string& binaryPath, std::uint32_t startType = oslayer::SERVICE_DEMAND_START)
    {
        oslayer::seedService({"HolvexClientService", "HolvexClientService", binaryPath,
                              oslayer::SERVICE_WIN32_OWN_PROCESS, startType, ""});
    }

    /// A program that ignores the stop request; waitUntilReady() returns once it does.
    std::string stubbornProgram()
    {
        // The script sets its trap before it touches the ".ready" file, so the file's presence
        // proves that SIGTERM is already ignored. "$0" is the script's own path, which is how
        // waitUntilReady() knows the file's name.
        const std::string path = root_.path().string() + "/stubborn.sh";
        testing_support::writeFile(path, "#!/bin/sh\ntrap '' TERM\ntouch \"$0.ready\"\nwhile :; do sleep 1; done\n");
        // The script is started as a program in its own right, which needs the execute bit that
        // owner_all includes.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    void waitUntilReady(const std::string& program)
    {
        // A failed ASSERT in a helper ends just the helper, not the test that called it; the
        // failure is still reported, but the caller goes on with its next line.
        ASSERT_TRUE(testing_support::waitUntil([&program] { return std::filesystem::exists(program + ".ready"); },
                                               std::chrono::seconds(5)));
    }

    oslayer::ServiceConfig config()
    {
        // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        oslayer::ServiceHandle handle;
        EXPECT_TRUE(oslayer::openService("HolvexClientService", oslayer::SERVICE_ALL_ACCESS, handle));
        oslayer::ServiceConfig result;
        EXPECT_TRUE(oslayer::queryServiceConfig(handle, result));
        return result;
    }

    testing_support::TemporaryMachineRoot root_;
    testing_support::LogCapture log_;
    testing_support::ManualClock clock_;
};

TEST_F(ServiceControllerTest, StartEnablesADisabledServiceAndAcceptsARunningOne)
{
    // The program has to outlive the test's checks: both isRunning() and the second start() need
    // the process from the first start() still alive.
    seed("/bin/sleep 30", oslayer::SERVICE_DISABLED);
    ClientServiceController controller("", "", serviceTiming(clock_));
    EXPECT_EQ(controller.name(), "HolvexClientService");
    ASSERT_TRUE(controller.start()) << log_.dump();
    EXPECT_TRUE(log_.contains("Starting service 'HolvexClientService' asynchronously."));
    EXPECT_TRUE(log_.contains("Detected service HolvexClientService is disabled while starting and successfully re-enabled."));
    EXPECT_EQ(config().startType, oslayer::SERVICE_DEMAND_START);
    EXPECT_TRUE(controller.isRunning());

    // Emptying the log makes sure that the next message can come only from the second start().
    log_.clear();
    EXPECT_TRUE(controller.start());
    EXPECT_TRUE(log_.contains("Detected service HolvexClientService is already running while starting. Returning success."));
}

TEST_F(ServiceControllerTest, StartOfAServiceWhoseExecutableWasRemovedNamesThePath)
{
    const std::string path = root_.path().string() + "/gone/HolvexClientService.exe";
    // The entry quotes the program and puts an argument behind it. The failure message and
    // serviceExecutablePath() both give the path without the quotes but with " -run" still
    // attached.
    seed("\"" + path + "\" -run");
    ClientServiceController controller("", "", serviceTiming(clock_));
    EXPECT_FALSE(controller.start());
    EXPECT_TRUE(log_.contains("Failed to start service 'HolvexClientService' asynchronously. ServiceController could not "
                              "start HolvexClientService due to ERROR_FILE_NOT_FOUND. Service is installed under '" +
                              path + " -run', the file doesn't exist."))
        << log_.dump();
    EXPECT_EQ(operating_system::system_service::serviceExecutablePath("HolvexClientService"), path + " -run");
    // The entry itself still exists, as its path has just been read from it, yet isRegistered()
    // answers no: an entry alone is not enough for a yes.
    EXPECT_FALSE(controller.isRegistered());
}

TEST_F(ServiceControllerTest, StartOfAMissingServiceFails)
{
    ClientServiceController controller("", "", serviceTiming(clock_));
    // Nothing was seeded, so the failure comes from opening the service, before any start could be
    // tried.
    EXPECT_FALSE(controller.start());
    EXPECT_TRUE(log_.contains("ServiceController could not open HolvexClientService. ErrorCode: 1060."));
    EXPECT_FALSE(controller.isRegistered());
    EXPECT_TRUE(log_.contains("The service HolvexClientService is currently not registered."));
}

TEST_F(ServiceControllerTest, RemoveGivesUpOnAServiceThatKeepsRunning)
{
    const std::string program = stubbornProgram();
    seed(program);
    ClientServiceController controller("", "", serviceTiming(clock_));
    ASSERT_TRUE(controller.start());
    // Without this wait the stop request could reach the script before its trap is set; the script
    // would end and remove() would succeed.
    waitUntilReady(program);
    // 20 s at 30 ms a poll makes about 667 polls, so the stop is requested at polls 0, 100, 200,
    // 300, 400, 500 and 600: the seven messages counted below.
    EXPECT_FALSE(controller.remove());
    // Polls every 30 ms for 20 s: a stop at the first poll and after every hundredth.
    EXPECT_EQ(log_.count("Trying to stop service HolvexClientService again..."), 7u) << log_.dump();
    EXPECT_TRUE(log_.contains("Failed waiting for service HolvexClientService to stop!"));
    EXPECT_TRUE(log_.contains("Failed to stop running service, HolvexClientService, during a delete operation."));
    // A service that could not be stopped is not deleted either: the entry stays, and remove() can
    // be tried again later.
    EXPECT_TRUE(operating_system::system_service::serviceExists("HolvexClientService"));
}

TEST_F(ServiceControllerTest, RemoveStopsAndDeletesARunningService)
{
    seed("/bin/sleep 30");
    // This controller is built without serviceTiming(), so the removal runs with the defaults.
    // That is affordable because sleep ends as soon as it is told to stop.
    ClientServiceController controller("", "");
    ASSERT_TRUE(controller.start());
    EXPECT_TRUE(controller.remove()) << log_.dump();
    EXPECT_TRUE(log_.contains("Service HolvexClientService stopped synchronously."));
    EXPECT_TRUE(log_.contains("Service 'HolvexClientService' deleted successfully."));
    EXPECT_FALSE(operating_system::system_service::serviceExists("HolvexClientService"));
}

// Adds what a signed install needs: a publisher, a "running" updater signed by it, and a folder
// with a service executable that is still unsigned. The running updater's signer is the yardstick,
// so each test decides the outcome by how it signs the service executable.
class ServiceInstallTest : public ServiceControllerTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the elevation has to be seeded by calling it
        // explicitly.
        ServiceControllerTest::SetUp();
        publisher_ = fixtures_.issueSigner("ORV Test Publisher", "1001");
        running_ = folder_.file("ORVupdater.exe");
        // The file is written before it is signed, since a signature belongs to the content it was
        // made over.
        testing_support::writeFile(running_, "the updater\n");
        fixtures_.sign(running_, publisher_);
        oslayer::seedCodeSigningTrustRoot(fixtures_.rootCertificateFile());
        std::filesystem::create_directory(serviceFolder());
        // A real program as the service: the fake "executable" is a shell script.
        testing_support::writeFile(serviceExecutable(), "#!/bin/sh\nexec sleep 30\n");
        // The script's exec replaces the shell with sleep under the same process id, so stopping
        // the service's process leaves no child behind.
        std::filesystem::permissions(serviceExecutable(), std::filesystem::perms::owner_all);
    }

    // The space in the folder's name is deliberate test data: it makes the quotes around the
    // installed binary path necessary.
    std::string serviceFolder() const { return folder_.file("service dir"); }
    std::string serviceExecutable() const { return serviceFolder() + "/HolvexClientService.exe"; }

    testing_support::TemporaryDirectory folder_;
    testing_support::CodeSigningFixtures fixtures_;
    std::string publisher_;
    std::string running_;
};

TEST_F(ServiceInstallTest, InstallsASignedExecutableWithQuotedPathAndNarrowWorldRights)
{
    fixtures_.sign(serviceExecutable(), publisher_);
    ClientServiceController controller("", "", serviceTiming(clock_, running_));
    ASSERT_TRUE(controller.install(serviceFolder())) << log_.dump();
    EXPECT_TRUE(log_.contains("Installing service using binary path '" + serviceExecutable() + "'."));
    EXPECT_TRUE(log_.contains("Service 'HolvexClientService' installed."));
    const auto installed = config();
    EXPECT_EQ(installed.binaryPath, "\"" + serviceExecutable() + "\"");
    EXPECT_EQ(installed.startType, oslayer::SERVICE_DEMAND_START);
    EXPECT_EQ(installed.description, "QUV Holvex component for handling privileged tasks.");

    // Non-administrators may start and query, never stop or delete.
    oslayer::seedCurrentProcessElevated(false);
    oslayer::ServiceHandle handle;
    EXPECT_TRUE(oslayer::openService("HolvexClientService", oslayer::SERVICE_START | oslayer::SERVICE_QUERY_STATUS, handle));
    // Stop and delete are asked for in separate opens. A combined request would be refused as soon
    // as one of the two was denied and would not show that both are.
    EXPECT_FALSE(oslayer::openService("HolvexClientService", oslayer::SERVICE_STOP, handle));
    EXPECT_FALSE(oslayer::openService("HolvexClientService", oslayer::SERVICE_DELETE, handle));
    // Started without elevation, which uses the start right just checked. It also leaves a running
    // service for the second install below.
    EXPECT_TRUE(controller.start());
    EXPECT_TRUE(controller.isRunning());
    // The reinstall has to stop and delete the service, which the ordinary user was just refused.
    oslayer::seedCurrentProcessElevated(true);

    // Installing again stops and deletes the running service first, once.
    log_.clear();
    ASSERT_TRUE(controller.install(serviceFolder())) << log_.dump();
    EXPECT_TRUE(log_.contains("Service 'HolvexClientService' is already installed, attempting to delete."));
    EXPECT_TRUE(log_.contains("Service HolvexClientService stop command issued."));
    EXPECT_EQ(log_.count("Service 'HolvexClientService' installed."), 1u);
    // The old process is gone and install() does not start the new service by itself.
    EXPECT_FALSE(controller.isRunning());
}

TEST_F(ServiceInstallTest, AFailureToSetTheAccessListLeavesNoServiceBehind)
{
    fixtures_.sign(serviceExecutable(), publisher_);
    auto timing = serviceTiming(clock_, running_);
    // The replaced step fails after the service has been created, so install() has to take its own
    // entry back out again.
    timing.grantPermissions = [](const oslayer::ServiceHandle&) {
        oslayer::setLastError(oslayer::ERROR_ACCESS_DENIED);
        return false;
    };
    ClientServiceController controller("", "", timing);
    EXPECT_FALSE(controller.install(serviceFolder()));
    oslayer::ServiceHandle handle;
    EXPECT_FALSE(oslayer::openService("HolvexClientService", oslayer::SERVICE_QUERY_STATUS, handle));
    // A failed open alone would not prove the point, because an existing service that denies
    // access fails to open too. The error code tells the two apart, and it is read straight after
    // the open so that no other call can overwrite it.
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(log_.contains("Failed to grant permissions to service.")) << log_.dump();
    EXPECT_FALSE(log_.contains("Service 'HolvexClientService' installed."));
}

TEST_F(ServiceInstallTest, SignerCheckRefusesEveryOtherSignature)
{
    // prepare() brings the executable into the state under test, and warning is the message of the
    // check that must refuse it.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* warning;
    };
    // Each signature gets past the checks before its own. "100201" has the right subject but is
    // longer than "1001", so the size check stops it; "1002" has the same length and differs in
    // the last digit, so only the comparison of the values can.
    const std::vector<Case> cases = {
        {"unsigned", [] {}, "Signature verification failed: failed to get subject."},
        {"other subject", [&] { fixtures_.sign(serviceExecutable(), fixtures_.issueSigner("Someone Else", "1001")); },
         "Signature verification failed: invalid subject."},
        {"other serial size",
         [&] { fixtures_.sign(serviceExecutable(), fixtures_.issueSigner("ORV Test Publisher", "100201")); },
         "Signature verification failed: invalid serial number size."},
        {"other serial", [&] { fixtures_.sign(serviceExecutable(), fixtures_.issueSigner("ORV Test Publisher", "1002")); },
         "Signature verification failed: serial number mismatch."},
        {"changed after signing",
         [&] {
             fixtures_.sign(serviceExecutable(), publisher_);
             // The temporary stream is closed at the end of this statement, so the added line is
             // on disk before install() reads the file.
             std::ofstream(serviceExecutable(), std::ios::app) << "# patched\n";
         },
         "getValidFileSignature failed during WinVerifyTrust with error 2148098064"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The signature lies beside the executable in a ".sig" file and would otherwise carry over
        // from the previous case. Removing a file that is not there is no error, which covers the
        // first round.
        std::filesystem::remove(serviceExecutable() + ".sig");
        testing_support::writeFile(serviceExecutable(), "#!/bin/sh\nexec sleep 30\n");
        testCase.prepare();
        log_.clear();
        ClientServiceController controller("", "", serviceTiming(clock_, running_));
        EXPECT_FALSE(controller.install(serviceFolder()));
        EXPECT_TRUE(log_.contains(testCase.warning)) << log_.dump();
        EXPECT_TRUE(log_.contains("Failed to install service 'HolvexClientService'. Signature verification failed during "
                                  "service installation: " +
                                  serviceExecutable() + "."));
        // A refusal registers nothing, so the next case also begins without a service.
        EXPECT_FALSE(operating_system::system_service::serviceExists("HolvexClientService"));
    }
}

TEST_F(ServiceInstallTest, MissingExecutableAndPendingDelete)
{
    ClientServiceController controller("", "", serviceTiming(clock_, running_));
    EXPECT_FALSE(controller.install(folder_.file("nowhere")));
    EXPECT_TRUE(log_.contains("Could not find service executable 'HolvexClientService.exe' in current directory, or '" +
                              folder_.file("nowhere") + "'."));

    // A running service marked for delete whose process never ends: the installer waits 20 s.
    fixtures_.sign(serviceExecutable(), publisher_);
    // The executable in the install folder is properly signed, so the refusal further down cannot
    // be put down to its signature.
    const std::string program = stubbornProgram();
    seed(program);
    ASSERT_TRUE(controller.start());
    waitUntilReady(program);
    oslayer::ServiceHandle handle;
    ASSERT_TRUE(oslayer::openService("HolvexClientService", oslayer::SERVICE_ALL_ACCESS, handle));
    // The delete goes directly to the service layer because controller.remove() would first try to
    // stop this program and give up before deleting anything.
    ASSERT_TRUE(oslayer::deleteService(handle));
    log_.clear();
    EXPECT_FALSE(controller.install(serviceFolder()));
    EXPECT_TRUE(log_.contains("Service 'HolvexClientService' is already marked for delete; attempting to wait for it to occur."));
    EXPECT_TRUE(log_.contains("Timeout waiting for service 'HolvexClientService' to be deleted.")) << log_.dump();
}

} // namespace
