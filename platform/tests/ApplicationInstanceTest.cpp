// platform/ApplicationInstance.h: single-instance guards between processes.

#include "platform/ApplicationInstance.h"

#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "platform/ProcessQueries.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

using namespace holvex::single_instance;

// Serves both as the holder program's file name and as the lock file's name without ".lock". The
// two must agree: a lock counts as live only while its owner runs a program of that name, so with
// another name a running holder's file would look stale.
const std::string holderName = "orv-instance-holder";

using testing_support::readFile;

/// Exposes the naming operations.
class NamingProbe : public ApplicationInstance {
public:
    using ApplicationInstance::ApplicationInstance;
    using ApplicationInstance::lockFileName;
    using ApplicationInstance::lockFileSearchPattern;
};

/// A guard that also looks for the mutexes of other programs.
class WatchingOthers : public ApplicationInstance {
public:
    using ApplicationInstance::ApplicationInstance;

protected:
    // Lists the guard's own mutex beside a foreign one, so that a test can show the first is
    // passed over and the second counts.
    std::vector<std::string> otherInstanceMutexNames() override { return {"Local\\ORV Own", "Local\\ORV Other"}; }
};

/// A machine with a locks folder, and instances of orv-instance-holder in processes of their own.
class Instances : public ::testing::Test {
protected:
    ~Instances() override
    {
        // Holders in "lock" mode sleep for up to a minute, so they are ended by force. The wait
        // makes sure each is gone before `root`, which is destroyed after this body, takes its
        // folders away. A holder that a test has already killed goes through the same steps.
        for (const oslayer::Handle holder : holders) {
            oslayer::terminateProcess(holder, 1);
            oslayer::waitForSingleObject(holder, 30000);
            oslayer::closeHandle(holder);
        }
    }

    std::filesystem::path locks() const { return root.path() / "locks"; }

    /// Starts a holder (the given program file) and answers its report once written.
    std::string runHolder(const std::filesystem::path& program, const std::string& mutex, const std::string& mode,
                          oslayer::Handle* process = nullptr)
    {
        // A new number for each call (report-1, report-2 and so on) keeps the wait below from
        // being satisfied by the report of an earlier holder.
        const auto report = root.path() / ("report-" + std::to_string(++reports));
        const oslayer::Handle holder =
            oslayer::startProcess(program.string(), {locks().string(), mutex, holderName, report.string(), mode}, "");
        EXPECT_NE(holder, oslayer::NULL_HANDLE);
        // Handed to the destructor before the wait, so that a holder which never reports is ended
        // too.
        holders.push_back(holder);
        if (process != nullptr) {
            *process = holder;
        }
        // Existence is enough to wait for: the holder renames a finished file to this name, so a
        // report that is there is complete.
        EXPECT_TRUE(testing_support::waitUntil([&] { return std::filesystem::exists(report); }, std::chrono::seconds(20)))
            << "the holder " << program << " (" << mode << ") wrote no report";
        return readFile(report);
    }

    ApplicationInstance guard(const std::string& mutex)
    {
        // An empty text becomes an absent mutex name, which gives a guard that goes by the lock
        // file alone.
        return ApplicationInstance(locks().string(),
                                   InstanceInformation(mutex.empty() ? holvex::fundamentals::Optional<std::string>() : mutex,
                                                       holderName, {}, {}));
    }

    // Declared first and therefore destroyed last, after the log capture and the list of holders.
    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture capture;
    std::vector<oslayer::Handle> holders;
    int reports = 0;
    const std::filesystem::path holderProgram = ORV_INSTANCE_HOLDER;
};

TEST(InstanceInformation, NeedsAMutexAFileOrAdditionalMutexes)
{
    try {
        // A suffix only qualifies a file name, so without one it names nothing that could be
        // locked.
        InstanceInformation({}, {}, std::string("abc"), {});
        FAIL() << "a suffix alone was taken";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.message(),
                  "Instance information must specify at least one of: mutex name, filename, additional mutexes.");
    }
    // Additional mutexes alone are enough, although they are neither the guard's own mutex nor a
    // file.
    EXPECT_NO_THROW(InstanceInformation({}, {}, {}, {"Local\\Other"}));
}

TEST(ApplicationInstanceNames, LockFileNameAndSearchPatternWithAndWithoutSuffix)
{
    // The mutex below is taken on a machine of the test's own, not the host's.
    const testing_support::TemporaryMachineRoot root;
    NamingProbe plain("/locks", InstanceInformation({}, std::string("ORVlauncher.exe"), {}, {}));
    EXPECT_EQ(*plain.lockFileName(), "ORVlauncher.exe");
    EXPECT_EQ(*plain.lockFileSearchPattern(), "ORVlauncher.exe.lock");
    EXPECT_EQ(plain.makeLockFile().path(), "/locks/ORVlauncher.exe.lock");

    NamingProbe suffixed("/locks", InstanceInformation({}, std::string("ORVlauncher.exe"), std::string("abc"), {}));
    EXPECT_EQ(*suffixed.lockFileName(), "ORVlauncher.exe-abc");
    // With a suffix the pattern covers the locks of all suffixes: it matches
    // "ORVlauncher.exe-abc.lock" as well as "ORVlauncher.exe-def.lock", but not the plain
    // "ORVlauncher.exe.lock".
    EXPECT_EQ(*suffixed.lockFileSearchPattern(), "ORVlauncher.exe-*.lock");
    EXPECT_EQ(suffixed.makeLockFile().path(), "/locks/ORVlauncher.exe-abc.lock");

    NamingProbe mutexOnly("/locks", InstanceInformation(std::string("Local\\ORV"), {}, {}, {}));
    EXPECT_FALSE(mutexOnly.lockFileName());
    EXPECT_FALSE(mutexOnly.lockFileSearchPattern());
    // No value is not a failure here, since a refused lock throws: there is simply no lock file to
    // hand out.
    EXPECT_FALSE(mutexOnly.lock());
}

TEST_F(Instances, SecondInstanceWaitsForTheFirstAndTakesOverAfterItIsKilled)
{
    const std::string mutex = "Local\\ORV Instance Test";
    oslayer::Handle first = oslayer::NULL_HANDLE;
    const std::string report = runHolder(holderProgram, mutex, "lock", &first);
    const std::string firstPid = std::to_string(oslayer::getProcessId(first));
    // Compares the id the holder saw itself with the one behind the handle, which the checks of
    // the lock file's content and the kill below rely on.
    ASSERT_EQ(report, "locked " + firstPid);
    const auto lockFile = locks() / (holderName + ".lock");
    EXPECT_EQ(readFile(lockFile), firstPid);

    ApplicationInstance second = guard(mutex);
    EXPECT_TRUE(second.isOtherInstanceRunning());
    try {
        second.lock();
        FAIL() << "locked while the first instance runs";
    } catch (const SingleInstanceError& error) {
        // The message names the mutex and not the file, although both are held: the mutex is what
        // refuses first.
        EXPECT_EQ(error.message(), "Could not lock global mutex 'Local\\ORV Instance Test', because it already exists.");
    }
    // Without the mutex, the live owner of the lock file still refuses it.
    ApplicationInstance fileOnly = guard("");
    EXPECT_TRUE(fileOnly.isOtherInstanceRunning());
    EXPECT_THROW(fileOnly.lock(), LockFileOwned);
    EXPECT_EQ(readFile(lockFile), firstPid);

    // SIGKILL leaves the holder no chance to clean up. Its mutex goes with the process, but the
    // lock file stays behind with the dead id in it.
    ASSERT_EQ(::kill(static_cast<pid_t>(oslayer::getProcessId(first)), SIGKILL), 0);
    // The signal is only sent by the call above; without this wait the guard could still find the
    // holder running.
    ASSERT_EQ(oslayer::waitForSingleObject(first, 30000), oslayer::WAIT_OBJECT_0);
    EXPECT_FALSE(second.isOtherInstanceRunning()) << "the mutex died with its holder; the lock file is stale";

    // The same guard that was refused above is used again, so a failed attempt must leave nothing
    // behind that blocks a later one.
    auto taken = second.lock();
    ASSERT_TRUE(taken);
    EXPECT_EQ(readFile(lockFile), std::to_string(::getpid()));
    // Deletes the file, which holds this process's id, while the guard itself is still alive.
    taken->release();
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(Instances, OfManyRacingInstancesExactlyOneTakesALockPathThatIsALinkToADevice)
{
    std::filesystem::create_directories(locks());
    const auto lockFile = locks() / (holderName + ".lock");
    // An id written through this link would vanish in the device, and the next racer would again
    // find a path without an owner. Several could then believe they hold the lock, so the link
    // itself has to be replaced.
    std::filesystem::create_symlink("/dev/null", lockFile);

    constexpr int racers = 50;
    std::vector<std::filesystem::path> reportFiles;
    for (int index = 0; index < racers; ++index) {
        reportFiles.push_back(root.path() / ("race-" + std::to_string(index)));
        // Started directly and not through runHolder, which waits for a report each time and would
        // make the racers run one after another.
        const oslayer::Handle holder = oslayer::startProcess(
            holderProgram.string(), {locks().string(), "", holderName, reportFiles.back().string(), "lock"}, "");
        ASSERT_NE(holder, oslayer::NULL_HANDLE);
        holders.push_back(holder);
    }
    std::vector<std::string> lockedBy;
    int refused = 0;
    for (const auto& report : reportFiles) {
        EXPECT_TRUE(testing_support::waitUntil([&] { return std::filesystem::exists(report); }))
            << "the racer " << report.filename() << " wrote no report";
        const std::string text = readFile(report);
        // "locked " has seven characters, so substr(7) leaves the winner's id. The winner holds on
        // for up to a minute, which lets the later racers still meet a live owner.
        if (text.rfind("locked ", 0) == 0) {
            lockedBy.push_back(text.substr(7));
        } else if (text == "error Failed performing an operation on the lock file '" + lockFile.string()
                               + "': the lock file is not stale.") {
            ++refused;
        } else {
            // Only the refusal above counts as a proper loss; another error, or an empty report,
            // fails the test with its text.
            ADD_FAILURE() << text;
        }
    }
    ASSERT_EQ(lockedBy.size(), 1u);
    EXPECT_EQ(refused, racers - 1);
    // symlink_status looks at the path itself. A plain status would follow a link that was left in
    // place and describe the device.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lockFile)));
    EXPECT_EQ(readFile(lockFile), lockedBy[0]);
    EXPECT_TRUE(guard("").isOtherInstanceRunning());
}

TEST_F(Instances, CopyOfTheProgramInAnotherFolderIsAnotherInstance)
{
    const auto copy = root.path() / "other" / holderName;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(holderProgram, copy);
    // The copy keeps the program's name and differs only in its folder, so the lock is live for
    // both programs and the full path alone tells them apart.
    ASSERT_EQ(runHolder(copy, "", "lock").rfind("locked ", 0), 0u);

    // Both detections look at the same lock, held by the copy. The original gets "true" because
    // the owner runs from another path, the copy gets "false" because the path is its own.
    EXPECT_EQ(runHolder(holderProgram, "", "detect"), "true");
    EXPECT_EQ(runHolder(copy, "", "detect"), "false") << "the same program file is no other instance";
    EXPECT_TRUE(guard("Local\\ORV Absent Mutex").isOtherInstanceRunning()) << "no mutex, but a live lock file";
}

TEST_F(Instances, DetectionWithoutALockFileAndWithTheOwnLock)
{
    ApplicationInstance own = guard("Local\\ORV Detect Test");
    // The answer has three states: no value when there is no live lock to judge, false when the
    // lock belongs to this program, true when it belongs to another. This line expects no value,
    // while the check after locking expects a value that is false.
    EXPECT_FALSE(own.detectOtherInstance());
    EXPECT_TRUE(capture.contains("Detected no other application instance (no lock file).")) << capture.dump();

    auto lockFile = own.lock();
    ASSERT_TRUE(lockFile);
    const auto detected = own.detectOtherInstance();
    ASSERT_TRUE(detected);
    EXPECT_FALSE(*detected) << "this process holds the lock";

    // Linux hands out process ids up to 4194304 at most, so no running process can have this one.
    // The file changes under a lock object that is still alive, which shows that detection goes by
    // the file and not by what the object remembers.
    std::ofstream(lockFile->path(), std::ios::trunc) << "2147483632"; // an owner that has ended
    capture.clear();
    EXPECT_FALSE(own.detectOtherInstance());
    EXPECT_TRUE(capture.contains("Detected no other application instance (lock file is stale).")) << capture.dump();
}

TEST_F(Instances, UnreadableOwnerIsRemovedAndTheLockRetriedOnce)
{
    // A seeded process runs, but its program path cannot be had: the first attempt fails.
    oslayer::ProcessRecord seeded;
    // Also above the ids Linux hands out, so the seeded record cannot collide with a real process.
    seeded.processId = 0x7FFF0100;
    seeded.exeFile = holderName;
    oslayer::seedProcess(seeded);
    std::filesystem::create_directories(locks());
    const auto lockFile = locks() / (holderName + ".lock");
    std::ofstream(lockFile) << seeded.processId;

    ApplicationInstance instance = guard("");
    // The first attempt ends in an error because the owner can be neither confirmed nor ruled out.
    // The guard logs that, deletes the file and locks again, and the second attempt finds nothing
    // in its way.
    auto taken = instance.lock();
    ASSERT_TRUE(taken);
    EXPECT_EQ(readFile(lockFile), std::to_string(::getpid()));
    EXPECT_TRUE(capture.contains("Failed to create a lock file for 'orv-instance-holder': Failed performing an operation "
                                 "on the lock file '" + lockFile.string() + "': failed to check if the lock file is stale."))
        << capture.dump();
    EXPECT_TRUE(capture.contains("Attempting to to delete the lock file for 'orv-instance-holder'"));
}

TEST_F(Instances, HeldMutexOfAnotherProgramIsAnotherInstanceButTheOwnIsNot)
{
    WatchingOthers watching(locks().string(), InstanceInformation(std::string("Local\\ORV Own"), {}, {}, {}));
    auto own = lockGlobalMutex("Local\\ORV Own");
    // The guard has no file name, so after passing over its own mutex it has nothing left to judge
    // and gives no value.
    EXPECT_FALSE(watching.detectOtherInstance());
    EXPECT_TRUE(capture.contains("The application instance, 'Local\\ORV Own', does not use file locks.")) << capture.dump();

    const auto other = lockGlobalMutex("Local\\ORV Other");
    const auto detected = watching.detectOtherInstance();
    ASSERT_TRUE(detected);
    EXPECT_TRUE(*detected);
    EXPECT_TRUE(capture.contains("Detected other application instance (mutex 'Local\\ORV Other').")) << capture.dump();
    // The log was not cleared in between, so this covers both detections.
    EXPECT_FALSE(capture.contains("(mutex 'Local\\ORV Own')"));
}

TEST_F(Instances, TakenAdditionalMutexIsOnlyLogged)
{
    const auto other = lockGlobalMutex("Local\\ORV Extra");
    ApplicationInstance instance(locks().string(), InstanceInformation({}, holderName, {}, {"Local\\ORV Extra", "Local\\ORV Free"}));
    auto taken = instance.lock();
    // The file lock is what decides: the mutex that is already taken costs a log entry, not the
    // lock.
    EXPECT_TRUE(taken);
    EXPECT_TRUE(capture.contains("Failed to lock additional mutex 'Local\\ORV Extra': Could not lock global mutex "
                                 "'Local\\ORV Extra', because it already exists."))
        << capture.dump();
    // The refusal of the first additional mutex does not end the loop over them; the second is
    // held by now.
    EXPECT_TRUE(globalMutexExists("Local\\ORV Free"));
}

} // namespace
