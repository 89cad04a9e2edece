// The registry's hive files: where each hive lives, reading one into its tree, and changing one in a
// transaction under its lock, written durably in the text form (RegistryText.cpp).

#include "oslayer/registry/RegistryStore.h"
#include "oslayer/registry/RegistryStoreInternal.h"

#include "oslayer/files/DurableFileInternal.h"
#include "oslayer/machine/MachineRoot.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

using internals::components;

namespace {

// ---- files ----

std::filesystem::path dataHome()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".local" / "share";
}

ErrorCode errorOf(const std::error_code& error)
{
    return error ? fromErrno(error.value()) : ERROR_SUCCESS;
}

ErrorCode readFile(const std::filesystem::path& path, std::string& content, bool& missing)
{
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            missing = true;
            return ERROR_SUCCESS;
        }
        return fromErrno(errno);
    }
    content.clear();
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return fromErrno(error);
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

/// Machine-wide keys are readable by every account, as on the system. A user's hive can hold
/// secrets (the client's refresh token lives under HKEY_USERS\<SID>) and, as on the system, is
/// readable by its owner only; HKEY_USERS keeps every user's keys in one file, so only the account
/// that writes it (and root) may read it.
mode_t hiveFileMode(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? 0644 : 0600;
}

/// Holds an exclusive flock on a hive's lock file, waited for up to registryLockWait: a writer
/// stopped while it holds the lock, or any account that can open the file and locks it, would
/// otherwise stop every change of the hive for good.
class HiveLock {
public:
    explicit HiveLock(const std::filesystem::path& hivePath)
    {
        const std::filesystem::path lockPath = hivePath.string() + ".lock";
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = fromErrno(errno);
            return;
        }
        const auto giveUp = std::chrono::steady_clock::now() + registryLockWait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = fromErrno(errno);
                return;
            }
            if (std::chrono::steady_clock::now() >= giveUp) {
                error = ERROR_TIMEOUT;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~HiveLock()
    {
        if (fd >= 0) {
            ::close(fd); // releases the lock
        }
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    ErrorCode error = ERROR_SUCCESS;

private:
    int fd = -1;
};

ErrorCode buildTree(RegistryHive hive, const std::string& text, RegistryKeyNode& root)
{
    root = RegistryKeyNode{hiveName(hive), std::nullopt, {}, {}};
    std::vector<RegistrySection> sections;
    try {
        sections = parseRegistryText(text);
    } catch (const std::invalid_argument&) {
        return ERROR_BADDB;
    }
    for (auto& section : sections) {
        if (section.key.hive != hive) {
            return ERROR_BADDB;
        }
        std::vector<std::string> path;
        if (components(section.key, path) != ERROR_SUCCESS) {
            return ERROR_BADDB;
        }
        RegistryKeyNode* node = &root;
        for (const auto& component : path) {
            node = &node->subKey(component);
        }
        if (section.access) {
            node->access = section.access;
        }
        for (auto& value : section.values) {
            node->setValue(std::move(value));
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

// ---- files ----

std::filesystem::path hiveFile(RegistryHive hive)
{
    const std::string fileName = std::string(hiveName(hive)) + ".reg";
    if (const auto root = machineRoot()) {
        return *root / "registry" / fileName;
    }
    if (hive == RegistryHive::CurrentUser) {
        return dataHome() / "orv" / "registry" / fileName;
    }
    return std::filesystem::path("/var/lib/orv/registry") / fileName;
}

ErrorCode registryLoadHive(RegistryHive hive, RegistryKeyNode& root)
{
    std::string text;
    bool missing = false;
    if (const ErrorCode error = readFile(hiveFile(hive), text, missing); error != ERROR_SUCCESS) {
        return error;
    }
    return buildTree(hive, missing ? std::string() : text, root);
}

ErrorCode registryUpdateHive(RegistryHive hive, const std::function<ErrorCode(RegistryKeyNode& root)>& change)
{
    const std::filesystem::path path = hiveFile(hive);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return errorOf(error);
    }
    HiveLock lock(path);
    if (lock.error != ERROR_SUCCESS) {
        return lock.error;
    }
    RegistryKeyNode root;
    if (const ErrorCode loadError = registryLoadHive(hive, root); loadError != ERROR_SUCCESS) {
        return loadError;
    }
    if (const ErrorCode changeError = change(root); changeError != ERROR_SUCCESS) {
        return changeError;
    }
    // Written beside and moved over the hive once on the disk: a power cut leaves the old hive or
    // the new one, whole.
    if (!internals::writeFileDurably(path.string(), formatRegistryTree(RegistryPath{hive, {}}, root),
                                    hiveFileMode(hive))) {
        return getLastError();
    }
    return ERROR_SUCCESS;
}

} // namespace oslayer
