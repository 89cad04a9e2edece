// platform/LockFile.h and platform/GlobalMutex.h: lock files, their owners, and global mutexes.

#include "platform/GlobalMutex.h"
#include "platform/LockFile.h"

#include "foundation/windows/InteractiveUser.h"
#include "oslayer/Memory.h"
#include "oslayer/files/FileHandles.h"

#include "testing/FileContents.h"
#include "testing/LinkRefusal.h"
#include "testing/LogCapture.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace holvex::single_instance;
using holvex::process_launching::Pid;

constexpr std::uint32_t ownPid = 100;

/// A locks folder and providers answering from tables: this process is 100.
class LockFiles : public ::testing::Test {
protected:
    LockFile makeLock(const std::string& name = "ORVlauncher.exe")
    {
        // The providers refer to the fixture's tables and read them at each call. A test can
        // therefore change `running` or `paths` between two steps of the same lock, but the lock
        // must not outlive the fixture.
        return LockFile(folder().string(), {}, name, [] { return Pid(ownPid); },
                        [this](Pid pid) { return running.count(pid.value()) != 0; },
                        [this](Pid pid) {
                            if (const auto found = paths.find(pid.value()); found != paths.end()) {
                                return found->second;
                            }
                            // An id that is in `running` but not in `paths` stands for a process
                            // that runs while its program path cannot be had.
                            throw std::runtime_error("no path for " + std::to_string(pid.value()));
                        });
    }

    std::filesystem::path folder() const { return root.path() / "locks"; }
    std::filesystem::path file() const { return folder() / "ORVlauncher.exe.lock"; }

    void write(const std::string& content) { testing_support::writeFile(file(), content); }

    std::string content() const { return testing_support::readFile(file()); }

    std::string message(const std::string& reason) const
    {
        return "Failed performing an operation on the lock file '" + file().string() + "': " + reason;
    }

    testing_support::TemporaryMachineRoot root;
    testing_support::LogCapture capture;
    std::set<std::uint32_t> running;
    std::map<std::uint32_t, std::string> paths;
};

TEST_F(LockFiles, ContentIsReadAsTheOwnersDecimalIdOrAsNoOwner)
{
    // An entry without a pid must also name the log text to expect; where there is a pid, `logged`
    // is null and not looked at.
    struct Case {
        const char* content;
        std::optional<std::uint32_t> pid;
        const char* logged;
    };
    // Leading blanks are skipped and letters after the digits are ignored, so "1234abc" gives
    // 1234. 4294967295 is the highest value that fits in 32 bits; one more is refused as no owner
    // and does not wrap round to 0.
    const Case cases[] = {
        {"1234", 1234, nullptr},
        {" 1234", 1234, nullptr},
        {"1234abc", 1234, nullptr},
        {"4294967295", 4294967295u, nullptr},
        {"abc", std::nullopt, "Failed to read PID from lock file '"},
        {"4294967296", std::nullopt, "Converted PID, 4294967296, is too large to fit in the Pid type (max: 4294967295)."},
        {"", std::nullopt, "Failed to retrieve lock file contents ('"},
    };
    const LockFile lock = makeLock();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.content);
        write(entry.content);
        // Cleared for each entry, so that a text logged for an earlier content cannot satisfy this
        // one.
        capture.clear();
        const auto pid = lock.readPid();
        ASSERT_EQ(static_cast<bool>(pid), entry.pid.has_value());
        if (entry.pid) {
            EXPECT_EQ(pid->value(), *entry.pid);
        } else {
            EXPECT_TRUE(capture.contains(entry.logged)) << capture.dump();
            // The first check asks whether there is an answer at all, the second what it is.
            const auto stale = lock.isStale();
            ASSERT_TRUE(stale);
            EXPECT_TRUE(*stale) << "a file without an owner is stale";
        }
    }
    std::filesystem::remove(file());
    // A missing file also gives no pid, but with a log text of its own.
    EXPECT_FALSE(lock.readPid());
    EXPECT_TRUE(capture.contains("Lock file '" + file().string() + "' doesn't exist."));
    EXPECT_EQ(lock.path(), file().string());
}

TEST_F(LockFiles, OwnerIsLiveOnlyWhileRunningAProgramOfTheName)
{
    running = {42};
    paths = {{42, "C:\\Other\\ORVlauncher.EXE"}};
    write("42");
    LockFile lock = makeLock();
    // Only the last part of the path counts: the folder C:\Other plays no part, and
    // "ORVlauncher.EXE" matches "ORVlauncher.exe".
    EXPECT_FALSE(lock.isStale(Pid(42))) << "the program name is compared without case";
    try {
        lock.lock();
        FAIL() << "a live owner's file was taken";
    } catch (const LockFileOwned& error) {
        EXPECT_EQ(error.message(), message("the lock file is not stale."));
    }
    EXPECT_EQ(content(), "42");

    paths[42] = "C:\\Windows\\notepad.exe"; // the id now runs another program
    // Ids are used again by the system, so a running process alone does not prove a live owner.
    // With another program behind id 42 the lock is stale and may be taken.
    EXPECT_TRUE(lock.isStale(Pid(42)));
    lock.lock();
    EXPECT_EQ(content(), "100");
    EXPECT_TRUE(capture.contains("Adding write access for Users group to '" + file().string() + "'."));

    running.clear(); // an ended owner
    // The object locked the file just before, yet the foreign id put there now is judged afresh:
    // each lock() goes by the content of the file.
    write("42");
    lock.lock();
    EXPECT_EQ(content(), "100");
}

TEST_F(LockFiles, OwnFileIsOwnedAndCannotBeLockedAgain)
{
    write("100");
    LockFile lock = makeLock();
    // `running` is empty here, so the answer cannot come from that table: the own id is recognised
    // as such.
    EXPECT_FALSE(lock.isStale(Pid(ownPid)));
    EXPECT_TRUE(*lock.isOwned());
    try {
        lock.lock();
        FAIL() << "locked twice";
    } catch (const LockFileOwned& error) {
        // The file is the process's own, yet a second lock is refused with the same type as for a
        // foreign owner; only the reason differs.
        EXPECT_EQ(error.message(), message("the lock file is already owned."));
    }
}

TEST_F(LockFiles, FailingProviderBecomesALockFileErrorWithItsCause)
{
    running = {42}; // running, but its path cannot be had
    write("42");
    LockFile lock = makeLock();
    try {
        lock.lock();
        FAIL() << "no error";
    } catch (const LockFileError& error) {
        EXPECT_EQ(error.message(), message("failed to check if the lock file is stale"));
        // The provider's exception does not escape as it is: its text is kept as the root cause of
        // the lock file error.
        EXPECT_EQ(error.rootException(), "no path for 42");
    }
    // This tests for a missing value, not for false: the provider's failure is held back here,
    // whereas lock() throws it on as an error.
    EXPECT_FALSE(lock.isStale()) << "the check without argument answers nothing";
}

TEST_F(LockFiles, FileThatCannotBeReadNamesAnUnknownOwnerAndIsLeftAsItIs)
{
    // A live owner's file that another handle (a scanner, a backup) holds without sharing reading
    // for longer than a read waits: its owner is unknown, not absent, so the file is neither stale
    // nor taken. A holder that shares deletion would let a takeover replace the owner's file.
    running = {42};
    paths = {{42, "C:\\Program Files\\ORVlauncher.exe"}};
    struct Case {
        const char* name;
        std::uint32_t share;
    };
    // The reader is shut out in both cases. The second differs in that the file could still be
    // deleted or replaced while the handle is open, so only the lock's own decision protects it.
    const Case cases[] = {{"no sharing", 0}, {"sharing deletion only", oslayer::FILE_SHARE_DELETE}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        write("42");
        LockFile lock = makeLock();
        capture.clear();
        {
            const holvex::operating_system::UniqueHandle held(oslayer::createFile(
                file().string(), oslayer::GENERIC_WRITE, entry.share, oslayer::OPEN_EXISTING, 0));
            ASSERT_TRUE(held.isValid());
            EXPECT_FALSE(lock.isStale()) << "no answer rather than stale";
            EXPECT_FALSE(lock.isOwned()) << "no answer rather than not owned";
            try {
                lock.lock();
                ADD_FAILURE() << "an unreadable file was taken";
            } catch (const LockFileOwned& error) {
                // The type matters as much as the text. A guard answers a LockFileError by
                // deleting the file and locking again, which would take the lock from a live
                // owner; LockFileOwned makes it stop.
                EXPECT_EQ(error.message(), message("the lock file cannot be read, so its owner is unknown."));
            } catch (const LockFileError& error) {
                ADD_FAILURE() << "a guard would remove the file and lock again: " << error.message();
            }
        }
        // Checked after the handle is closed, since the content cannot be read while it is held.
        ASSERT_TRUE(std::filesystem::exists(file()));
        EXPECT_EQ(content(), "42");
        EXPECT_TRUE(capture.contains("Lock file '" + file().string() + "' cannot be read; its owner is unknown."))
            << capture.dump();
        // The same object now gives a value, so the earlier failure to read was not remembered.
        EXPECT_FALSE(*lock.isStale()) << "readable again: the live owner's";
    }
}

TEST_F(LockFiles, ReleaseDeletesOnlyTheOwnFile)
{
    LockFile lock = makeLock();
    lock.release(); // no file: nothing happens
    write("42");
    // The lock was never taken through this object: release goes by the id in the file, leaves 42
    // alone and deletes the file once it holds 100.
    lock.release();
    EXPECT_EQ(content(), "42");
    write("100");
    lock.release();
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Run by the test below in a child with the file-fault library preloaded: the first access to the
// lock file that release makes (a look or a read, as the test chooses) fails.
TEST_F(LockFiles, DISABLED_ReleasedWhileAnAccessFails)
{
    LockFile lock = makeLock();
    lock.lock();
    const auto accessesSoFar = [] {
        long count = 0;
        std::ifstream(std::getenv("ORV_TEST_FAULT_COUNT_FILE")) >> count;
        return count;
    };
    // The count file holds the accesses made so far, so the next one is the first that release
    // makes: after 6 accesses for the lock, for example, number 7 is to fail.
    const long failing = accessesSoFar() + 1;
    {
        // Set for the release alone and put back at the end of the block, before the checks that
        // follow.
        const testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(failing).c_str());
        lock.release();
    }
    // Without this the test could pass although release never reached the access that was meant to
    // fail.
    ASSERT_GE(accessesSoFar(), failing) << "no access failed";
    EXPECT_FALSE(std::filesystem::exists(file())) << capture.dump();
    // The process takes its lock again, as the updater does between its steps.
    LockFile again = makeLock();
    // A file left behind would still hold the own id, and this lock would be refused as already
    // owned.
    EXPECT_NO_THROW(again.lock()) << capture.dump();
}

// Run by the test below in a child with the file-fault library preloaded: the first look at a live
// owner's lock file that a lock takes fails.
TEST_F(LockFiles, DISABLED_LockedWhileALookFails)
{
    running = {42};
    paths = {{42, "C:\\Program Files\\ORVlauncher.exe"}};
    write("42");
    LockFile lock = makeLock();
    long accesses = 0;
    // A count file that does not exist yet leaves the number at 0, and then the very first access
    // is the one to fail.
    std::ifstream(std::getenv("ORV_TEST_FAULT_COUNT_FILE")) >> accesses;
    {
        const testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(accesses + 1).c_str());
        // If the failed look were taken for "no file", the lock would write its own id over the 42
        // of a running owner.
        EXPECT_THROW(lock.lock(), LockFileOwned) << "the live owner's file taken over";
    }
    EXPECT_EQ(content(), "42");
}

TEST_F(LockFiles, ALookThatFailsIsNeverTakenForNoFileByALock)
{
    const testing_support::TemporaryDirectory scratch{"orv-lock-faults"};
    // The loader reads this variable when a program starts, so it acts on the child started below
    // and not on this process, which is already running.
    const testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    const testing_support::ScopedVariable name("ORV_TEST_FAULT_FILE", "ORVlauncher.exe.lock");
    const testing_support::ScopedVariable count("ORV_TEST_FAULT_COUNT_FILE", scratch.file("accesses").c_str());
    const testing_support::ScopedVariable kind("ORV_TEST_FAULT_CALL", "stat");
    // /proc/self/exe is this test program itself. The second option is needed because a name with
    // the DISABLED_ prefix is otherwise skipped even when the filter names it.
    const testing_support::ToolResult child = testing_support::runProgram(
        "/proc/self/exe", {"--gtest_filter=LockFiles.DISABLED_LockedWhileALookFails", "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The exit code is 0 as well when the filter matches no test, for example after a renaming, so
    // the output must show that one test ran and passed.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out << child.err;
}

TEST_F(LockFiles, AnAccessThatFailsOnceKeepsNoReleasedFileFromThisProcesssNextLock)
{
    const testing_support::TemporaryDirectory scratch{"orv-lock-faults"};
    const testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    const testing_support::ScopedVariable name("ORV_TEST_FAULT_FILE", "ORVlauncher.exe.lock");
    const testing_support::ScopedVariable count("ORV_TEST_FAULT_COUNT_FILE", scratch.file("accesses").c_str());
    // The default kind fails an open or read of the data.
    for (const char* call : {"", "stat"}) {
        SCOPED_TRACE(std::string("failing call: ") + (*call != '\0' ? call : "read"));
        const testing_support::ScopedVariable kind("ORV_TEST_FAULT_CALL", call);
        // Each child starts counting anew; with the first child's count left in place, the second
        // would begin from a number that is not its own.
        std::filesystem::remove(scratch.file("accesses"));
        const testing_support::ToolResult child = testing_support::runProgram(
            "/proc/self/exe", {"--gtest_filter=LockFiles.DISABLED_ReleasedWhileAnAccessFails",
                               "--gtest_also_run_disabled_tests"});
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out << child.err;
    }
}

TEST_F(LockFiles, DirectoryInThePlaceOfTheFileIsReplaced)
{
    // The folder is not empty, so a plain remove of the path would fail; the whole tree has to go
    // before the file can be written.
    std::filesystem::create_directories(file() / "inner");
    LockFile lock = makeLock();
    lock.lock();
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
    EXPECT_EQ(content(), "100");
}

TEST_F(LockFiles, WhatIsNotARegularFileIsStaleAndReplacedWithoutFollowingIt)
{
    // A live owner's id in a file elsewhere: a link to it must neither count as the lock nor get
    // written through.
    running = {42};
    paths = {{42, "C:\\Program Files\\ORVlauncher.exe"}};
    const std::filesystem::path elsewhere = root.path() / "elsewhere.txt";
    std::ofstream(elsewhere, std::ios::binary) << "42";

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Each kind misleads in its own way: the device reads as empty, the second link shows a live
    // id, the dangling one looks like no file, and opening the pipe for reading would block until
    // a writer comes. The kind must therefore be known before the path is opened.
    const Case cases[] = {
        {"link to a device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/null", at); }},
        {"link to a live owner's file",
         [&](const std::filesystem::path& at) { std::filesystem::create_symlink(elsewhere, at); }},
        {"dangling link",
         [&](const std::filesystem::path& at) { std::filesystem::create_symlink(root.path() / "missing", at); }},
        {"pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::filesystem::create_directories(folder());
        // Takes away the regular file the previous case left, since neither a link nor a pipe can
        // be made over an existing name. A link is removed itself, not its target.
        std::filesystem::remove(file());
        entry.make(file());
        LockFile lock = makeLock();
        capture.clear();
        EXPECT_FALSE(lock.readPid());
        EXPECT_TRUE(capture.contains("Lock file '" + file().string() + "' is not a regular file.")) << capture.dump();
        ASSERT_TRUE(lock.isStale());
        EXPECT_TRUE(*lock.isStale());

        lock.lock();
        // Looks at the path without following it, so a link that is still there cannot pass as a
        // regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
        EXPECT_EQ(content(), "100");
        EXPECT_TRUE(*lock.isOwned());
    }
    // The file behind the link was neither written to nor deleted, although a lock was taken at
    // the path that led to it.
    EXPECT_EQ(testing_support::readFile(elsewhere), "42");
}

TEST_F(LockFiles, AProcessThatTrustsNoRedirectionTakesNoLockThroughALinkedFolder)
{
    // The locks folder is a link to a folder that holds a stale lock of the name: an elevated
    // program would delete it there and write its own.
    const std::filesystem::path elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    testing_support::writeFile(elsewhere / "ORVlauncher.exe.lock", "7");
    std::filesystem::create_directory_symlink(elsewhere, folder());
    // Runs in a child process, because the refusal of links applies to the whole process and would
    // otherwise change the tests that follow.
    const auto takeLock = [&] {
        testing_support::refuseLinksInThisProcess();
        try {
            makeLock().lock();
        } catch (const LockFileError&) {
            // Ends the child without running destructors or exit handlers, so it cannot clear away
            // the folders that the parent still checks. Code 0 stands for the expected error, and
            // 1 below for a lock that was taken.
            std::_Exit(0);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(takeLock(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testing_support::readFile(elsewhere / "ORVlauncher.exe.lock"), "7");
    // Exactly one entry means that nothing was added beside the old lock, not even a file under a
    // temporary name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), std::filesystem::directory_iterator()), 1);
}

TEST_F(LockFiles, MissingProvidersAreRefusedInOrder)
{
    const std::string folderText = folder().string();
    // Turns the outcome into text, so that a constructor that throws nothing shows up as a
    // readable mismatch.
    const auto thrown = [](const std::function<void()>& make) {
        try {
            make();
        } catch (const LockFileError& error) {
            return error.message();
        }
        return std::string("<nothing thrown>");
    };
    // With all three providers missing, the one for the own id is named first. Each further call
    // supplies one more, which moves the complaint on to the next.
    EXPECT_EQ(thrown([&] { LockFile(folderText, {}, "ORVlauncher.exe", {}, {}, {}); }),
              message("Cannot create lock file object for without a PID provider."));
    EXPECT_EQ(thrown([&] { LockFile(folderText, {}, "ORVlauncher.exe", [] { return Pid(1); }, {}, {}); }),
              message("Cannot create lock file object for without a running process provider."));
    EXPECT_EQ(thrown([&] {
                  LockFile(folderText, {}, "ORVlauncher.exe", [] { return Pid(1); }, [](Pid) { return true; }, {});
              }),
              message("Cannot create lock file object for without a process path provider."));
}

TEST(GlobalMutexes, ExistWhileHeldAndRefuseASecondHolder)
{
    const testing_support::TemporaryMachineRoot root;
    const std::string name = "Local\\ORV Global Mutex Test";
    // Taken before the first call, so that a block left over from the lookup, the lock or the
    // refused attempt shows in the comparison below.
    const std::size_t blocks = oslayer::liveMemoryBlockCount();
    EXPECT_FALSE(globalMutexExists(name));
    {
        const auto held = lockGlobalMutex(name);
        EXPECT_TRUE(globalMutexExists(name)) << "this process's own mutex counts";
        try {
            lockGlobalMutex(name);
            FAIL() << "locked twice";
        } catch (const SingleInstanceError& error) {
            EXPECT_EQ(error.message(), "Could not lock global mutex 'Local\\ORV Global Mutex Test', because it already exists.");
        }
        EXPECT_TRUE(globalMutexExists(name)) << "the refused attempt leaves the holder's mutex alone";
        EXPECT_EQ(oslayer::liveMemoryBlockCount(), blocks) << "the descriptor's block goes with each call";
    }
    // The holder went out of scope with the block above, and the name is free again.
    EXPECT_FALSE(globalMutexExists(name));
    // The name can be taken anew after its release; this mutex is held only until the end of the
    // statement.
    EXPECT_NE(lockGlobalMutex(name), nullptr);
}

} // namespace
