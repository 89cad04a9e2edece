// oslayer/processes/ServiceControl.h: the service table, starts, deletions and access rights.

#include "oslayer/processes/Processes.h"
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace oslayer;

namespace {

// The tests drive the service table kept under a temporary machine root: they seed or create a
// service, open a handle with chosen rights, act through it, and check the result, the last error
// and the service's state. Whether this process counts as elevated is seeded state that decides
// what it may open; SetUp turns it on before each test, and the access test turns it off midway.
// Started services are real processes, so the tests that start one also stop it and poll until it
// is gone.
class ServiceControlTest : public ::testing::Test {
protected:
    // GoogleTest calls SetUp after the fixture's members are built, so root_ is already in place
    // when the seed is written.
    void SetUp() override { seedCurrentProcessElevated(true); }

    void seed(const std::string& binaryPath, std::uint32_t startType = SERVICE_DEMAND_START)
    {
        seedService({"TestService", "TestService", binaryPath, SERVICE_WIN32_OWN_PROCESS, startType, ""});
    }

    ServiceHandle open(std::uint32_t access = SERVICE_ALL_ACCESS)
    {
        ServiceHandle handle;
        // EXPECT is used because ASSERT returns no value and so cannot stand in a function that
        // returns one. If the open fails, the failure is recorded and the handle is returned as it
        // is, so the caller's next check fails too.
        EXPECT_TRUE(openService("TestService", access, handle)) << getLastError();
        return handle;
    }

    /// Stops the service and waits until its process is gone.
    void stopAndWait(const ServiceHandle& handle)
    {
        ServiceStatus status;
        // The result is ignored on purpose of the wait below: only reaching SERVICE_STOPPED
        // counts, and a service that has already ended satisfies that as well.
        controlServiceStop(handle, status);
        EXPECT_TRUE(testing_support::waitUntil([&] {
            queryServiceStatus(handle, status);
            return status.currentState == SERVICE_STOPPED;
        })) << "the service did not stop";
    }

    testing_support::TemporaryMachineRoot root_;
};

TEST_F(ServiceControlTest, DisabledServiceStartsAfterItsStartTypeIsChangedAndRunsARealProcess)
{
    // The sleep lasts long enough to be seen running, yet ends by itself if the test leaves before
    // stopping it.
    seed("/bin/sleep 30", SERVICE_DISABLED);
    const ServiceHandle handle = open();
    EXPECT_FALSE(startService(handle));
    EXPECT_EQ(getLastError(), ERROR_SERVICE_DISABLED);

    // The handle opened while the service was disabled is used again, so the start must go by the
    // current start type and not by the one at opening.
    ASSERT_TRUE(changeServiceStartType(handle, SERVICE_DEMAND_START));
    ASSERT_TRUE(startService(handle)) << getLastError();
    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus(handle, status));
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    ASSERT_NE(status.processId, 0u);
    // Signal 0 sends nothing; kill only reports whether the process exists and may be signalled.
    EXPECT_EQ(::kill(static_cast<pid_t>(status.processId), 0), 0);
    ServiceConfig config;
    ASSERT_TRUE(queryServiceConfig(handle, config));
    EXPECT_EQ(config.startType, SERVICE_DEMAND_START);

    EXPECT_FALSE(startService(handle));
    EXPECT_EQ(getLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    stopAndWait(handle);
}

// A process stopped while it holds the table's lock (or any that locks the file) does not stop the
// others' calls for good: they fail after a bounded wait, and work again once the lock is let go.
TEST_F(ServiceControlTest, ALockHeldBeyondTheWaitFailsTheCallWithATimeout)
{
    seed("/bin/sleep 30");
    const ServiceHandle handle = open();
    // The file is opened without O_CREAT, so it must exist by now. Seeding and opening the handle
    // come first for that reason, and because they could not finish while the lock is held.
    const int holder = ::open((root_.path() / "machine" / "services.json.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock locks belong to the open file description, so this one also blocks a lock taken
    // through another open of the file in the same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // The call runs on its own thread so that this one can time it. The last error is read inside
    // the task, right after the call, and so belongs to it.
    auto call = std::async(std::launch::async, [&] {
        ServiceConfig config;
        const bool answered = queryServiceConfig(handle, config);
        return std::make_pair(answered, getLastError());
    });
    // The 20 seconds are an upper limit for the test; the call's own wait must end sooner.
    const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(holder); // lets a call that waits for good go on, so that the test ends either way
    EXPECT_TRUE(ended) << "the call waited for the lock for good";
    // get blocks until the call returns, so it must come after the lock has been let go.
    const auto [answered, error] = call.get();
    // A call that ended only after the lock was released says nothing about the timeout, so its
    // result is checked only if it ended in time.
    if (ended) {
        EXPECT_FALSE(answered);
        EXPECT_EQ(error, ERROR_TIMEOUT);
    }

    ServiceConfig config;
    ASSERT_TRUE(queryServiceConfig(handle, config)) << getLastError();
    EXPECT_EQ(config.binaryPath, "/bin/sleep 30");
}

TEST_F(ServiceControlTest, StartFailsWithoutStartingWhenTheProgramFileIsMissing)
{
    // The quotes keep the path with its space together as the program, with --flag as its
    // argument. The directory was never created under the temporary root, so the file cannot be
    // found.
    seed("\"" + root_.path().string() + "/missing dir/Service.exe\" --flag");
    const ServiceHandle handle = open();
    EXPECT_FALSE(startService(handle));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus(handle, status));
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
}

TEST_F(ServiceControlTest, CreateDeleteAndMarkedForDelete)
{
    const ServiceConfig config{"Other", "Other", "/bin/sleep 30", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "d"};
    ServiceHandle handle;
    ASSERT_TRUE(createService(config, SERVICE_ALL_ACCESS, handle));
    ServiceHandle second;
    EXPECT_FALSE(createService(config, SERVICE_ALL_ACCESS, second));
    EXPECT_EQ(getLastError(), ERROR_SERVICE_EXISTS);

    // Started before the deletion, so that the deletion meets a running process and the entry
    // stays, marked. The same createService call therefore fails with ERROR_SERVICE_EXISTS above
    // and ERROR_SERVICE_MARKED_FOR_DELETE below.
    ASSERT_TRUE(startService(handle));
    ASSERT_TRUE(deleteService(handle));
    EXPECT_FALSE(deleteService(handle));
    EXPECT_EQ(getLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(createService(config, SERVICE_ALL_ACCESS, second));
    EXPECT_EQ(getLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    // The service goes once its process has ended.
    ServiceStatus status;
    ASSERT_TRUE(controlServiceStop(handle, status));
    EXPECT_TRUE(testing_support::waitUntil([&] {
        // The last error is read only after a failed open. An open that still succeeds, or fails
        // with another code, means polling again.
        return !openService("Other", SERVICE_QUERY_STATUS, second) && getLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    })) << "the stopped service marked for deletion was not deleted";
    // Once the entry is gone, the name is free for a new service.
    EXPECT_TRUE(createService(config, SERVICE_ALL_ACCESS, second));
}

TEST_F(ServiceControlTest, NonAdministratorsHoldOnlyWhatTheAccessListGrants)
{
    seed("/bin/sleep 30");
    // Opened while the process is still elevated. The handle keeps its rights after the change,
    // which lets it read and set the access list further down.
    const ServiceHandle admin = open();
    seedCurrentProcessElevated(false);
    ServiceHandle user;
    EXPECT_FALSE(openService("TestService", SERVICE_START, user));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    ServiceHandle created;
    EXPECT_FALSE(createService({"X", "X", "/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ""}, SERVICE_ALL_ACCESS, created));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);

    std::vector<ServiceAccessEntry> entries;
    ASSERT_TRUE(queryServiceAccessList(admin, entries));
    // The list is replaced as a whole, so the new entry is added to the existing ones. It grants
    // everyone start and status queries but not stop or delete, as the opens below check.
    entries.push_back({worldSid, SERVICE_START | SERVICE_QUERY_STATUS});
    ASSERT_TRUE(setServiceAccessList(admin, entries));
    EXPECT_TRUE(openService("TestService", SERVICE_START | SERVICE_QUERY_STATUS, user));
    EXPECT_FALSE(openService("TestService", SERVICE_STOP, user));
    EXPECT_FALSE(openService("TestService", SERVICE_DELETE, user));
    // A handle opened for querying cannot start.
    ASSERT_TRUE(openService("TestService", SERVICE_QUERY_STATUS, user));
    // The access list now grants this user start as well, so the refusal comes from the rights the
    // handle was opened with.
    EXPECT_FALSE(startService(user));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceControlTest, ToolSeedsAndDumpsTheTable)
{
    const auto added = testing_support::runTool({"services", "add", "Seeded", "\"/bin/sleep\" 5", "disabled", "desc"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ServiceHandle handle;
    ASSERT_TRUE(openService("Seeded", SERVICE_QUERY_CONFIG, handle));
    ServiceConfig config;
    ASSERT_TRUE(queryServiceConfig(handle, config));
    // The quotes around the program are part of the stored path and must come back unchanged.
    EXPECT_EQ(config.binaryPath, "\"/bin/sleep\" 5");
    EXPECT_EQ(config.startType, SERVICE_DISABLED);
    EXPECT_EQ(config.description, "desc");
    const auto dumped = testing_support::runTool({"services", "dump"});
    EXPECT_NE(dumped.out.find("\"Seeded\""), std::string::npos) << dumped.out;
    EXPECT_EQ(testing_support::runTool({"services", "add", "a/b", "x"}).exitCode, 2);
    // The word sometimes is no start type, so the command line is refused with exit code 2.
    EXPECT_EQ(testing_support::runTool({"services", "add", "A", "x", "sometimes"}).exitCode, 2);
}

} // namespace
