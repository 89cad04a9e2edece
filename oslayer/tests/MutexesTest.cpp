// oslayer/processes/Mutexes.h: named mutexes, their lifetime and their folder's rights.

#include "oslayer/processes/Mutexes.h"
#include "oslayer/processes/Processes.h"

#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace oslayer;

TEST(NamedMutexes, ExistWhileAHandleIsOpenAndTellTheSecondCreator)
{
    const testing_support::TemporaryMachineRoot root;
    const std::string name = "Local\\ORV Test/../Mutex";
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, name), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const Handle first = createMutex(nullptr, false, name);
    ASSERT_NE(first, NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    const Handle second = createMutex(nullptr, false, name);
    ASSERT_NE(second, NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, "local\\ORV Test/../Mutex"), NULL_HANDLE) << "names are case-sensitive";
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, "Global\\ORV Test/../Mutex"), NULL_HANDLE) << "namespaces are apart";

    EXPECT_TRUE(closeHandle(first));
    const Handle opened = openMutex(SYNCHRONIZE, false, name);
    EXPECT_NE(opened, NULL_HANDLE) << "the second handle keeps it";
    EXPECT_TRUE(closeHandle(opened));
    EXPECT_TRUE(closeHandle(second));
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, name), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    const Handle again = createMutex(nullptr, false, name);
    EXPECT_EQ(getLastError(), ERROR_SUCCESS) << "a mutex whose handles are all closed is new again";
    closeHandle(again);

    EXPECT_EQ(createMutex(nullptr, true, "Local\\Owned"), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_NOT_SUPPORTED);
}

TEST(NamedMutexes, LiveInAFolderOnlyTheUserMayEnter)
{
    const testing_support::TemporaryMachineRoot root;
    const Handle mutex = createMutex(nullptr, false, "Local\\..\\..\\escape");
    ASSERT_NE(mutex, NULL_HANDLE);
    const auto folder = mutexFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path().parent_path(), root.path() / "runtime");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 1u);
    for (const auto& level : {*folder, folder->parent_path()}) {
        struct stat status {};
        ASSERT_EQ(::lstat(level.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << level;
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "escape.mutex"));
    closeHandle(mutex);

    // A folder someone else made (here: one opened to everybody) is taken back, never used open.
    std::filesystem::permissions(*folder, std::filesystem::perms::all);
    ASSERT_TRUE(mutexFolder());
    struct stat status {};
    ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A folder made anew at the same path is checked anew, not trusted for its name: here one of
    // another user's (only an administrator can make that).
    if (::geteuid() == 0) {
        std::filesystem::remove_all(*folder);
        std::filesystem::create_directory(*folder);
        std::filesystem::permissions(*folder, std::filesystem::perms::owner_all);
        ASSERT_EQ(::chown(folder->c_str(), 4242, 4242), 0);
        EXPECT_FALSE(mutexFolder());
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(createMutex(nullptr, false, "Local\\Other"), NULL_HANDLE);
    }
}

// A process with more rights than the user (an elevated updater) may work in a runtime folder the
// user names: a link put on the way to the mutex folder after it was looked at must not lead the
// files of a mutex, nor the folder's guard, into a folder elsewhere. The swap runs against the
// calls until one lands in the link's folder or a second has passed.
TEST(NamedMutexes, ALinkPutOnTheWayAfterTheLookLeadsNoFileElsewhere)
{
    const testing_support::TemporaryMachineRoot root;
    const Handle first = createMutex(nullptr, false, "Local\\Swapped");
    ASSERT_NE(first, NULL_HANDLE);
    ASSERT_TRUE(closeHandle(first));
    const auto folder = mutexFolder();
    ASSERT_TRUE(folder);
    const std::filesystem::path base = folder->parent_path();
    const std::filesystem::path aside = base.string() + "-aside";
    const std::filesystem::path elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(root.path() / "way");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, root.path() / "way" / "mutexes");

    std::atomic<bool> stop{false};
    // The calls make the folder anew while it is aside: whatever stands at its name is cleared before
    // it comes back.
    std::thread swapper([&] {
        std::error_code error;
        while (!stop) {
            std::filesystem::rename(base, aside, error);
            if (error) {
                continue;
            }
            std::filesystem::create_directory_symlink(root.path() / "way", base, error);
            std::this_thread::yield();
            do {
                std::filesystem::remove_all(base, error);
                std::filesystem::rename(aside, base, error);
            } while (error);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end && std::filesystem::is_empty(elsewhere)) {
        if (const Handle mutex = createMutex(nullptr, false, "Local\\Swapped"); mutex != NULL_HANDLE) {
            closeHandle(mutex);
        }
    }
    stop = true;
    swapper.join();
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
        made.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(made, std::vector<std::string>{});
    // The folder held is still the mutexes' folder for every caller.
    const Handle mutex = createMutex(nullptr, false, "Local\\Swapped");
    ASSERT_NE(mutex, NULL_HANDLE);
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, "Local\\Swapped") != NULL_HANDLE, true);
    EXPECT_TRUE(std::filesystem::exists(*folder / "Local%5CSwapped.mutex"));
    closeHandle(mutex);
}

// A process stopped in the middle of an operation keeps the folder's guard: the others' operations
// fail after a bounded wait instead of waiting for it for good, and work again once it is let go.
TEST(NamedMutexes, AGuardHeldBeyondTheWaitFailsTheOperationsWithATimeout)
{
    const testing_support::TemporaryMachineRoot root;
    const std::string name = "Local\\ORV Guarded";
    const Handle before = createMutex(nullptr, false, name);
    ASSERT_NE(before, NULL_HANDLE);
    const auto folder = mutexFolder();
    ASSERT_TRUE(folder.has_value());
    const int guard = ::open((*folder / ".guard").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(::flock(guard, LOCK_EX), 0);

    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "createMutex" : "openMutex");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(create ? createMutex(nullptr, false, name) : openMutex(SYNCHRONIZE, false, name), NULL_HANDLE);
        EXPECT_EQ(getLastError(), ERROR_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }

    ::close(guard);
    const Handle after = openMutex(SYNCHRONIZE, false, name);
    EXPECT_NE(after, NULL_HANDLE) << "the mutex outlived the wait";
    EXPECT_TRUE(closeHandle(after));
    EXPECT_TRUE(closeHandle(before));
    EXPECT_EQ(openMutex(SYNCHRONIZE, false, name), NULL_HANDLE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
