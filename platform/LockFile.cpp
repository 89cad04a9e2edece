#include "platform/LockFile.h"

#include "foundation/windows/AccessControl.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "foundation/windows/InteractiveUser.h"
#include "logging/LogTemplate.h"
#include "oslayer/security/AccessLists.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"
#include "platform/GlobalMutex.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

namespace holvex::single_instance {

using process_launching::Pid;

namespace {

constexpr std::uint32_t usersGroupRights = oslayer::GENERIC_WRITE | oslayer::DELETE | oslayer::FILE_DELETE_CHILD;
constexpr std::uint32_t inheritedByFilesAndFolders = 3;

/// The text of an error for a log line or a reason: a traced error's own message, not its report.
std::string errorText(const std::exception& error)
{
    if (const auto* traced = dynamic_cast<const error_handling::TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

/// How long a lock waits for another process that is taking the same file over.
constexpr std::chrono::seconds takeoverWait(10);

/// How often a release asks for an owner it could not read, and the pause between.
constexpr int releaseAttempts = 3;
constexpr std::chrono::milliseconds releasePause(20);

/// What stands at the path, the path itself rather than what a link there points to.
std::filesystem::file_status entryStatus(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored);
}

/// A link, device, pipe or socket (by its entry's status): no lock file, whatever it leads to.
bool holdsNoRegularFile(const std::filesystem::file_status& status)
{
    return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)
        && !std::filesystem::is_directory(status);
}

/// A stable name for the file's takeover mutex (FNV-1a of the path), the same in every program.
std::string takeoverMutexName(const std::string& path)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : path) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return fmt::format("Local\\ORV lock file takeover {:016x}", hash);
}

/// Holds the file's takeover mutex while a lock checks and writes the file, so that of instances
/// racing for a free or stale file exactly one writes it and the others find it owned. The mutex
/// goes with its holder, however that ends.
class TakeoverGuard {
public:
    explicit TakeoverGuard(const std::string& path) : turn_(takeoverMutexName(path), takeoverWait)
    {
        if (turn_.outcome() == GlobalMutexTurn::Outcome::Failed) {
            // Without the mutex the lock still works, only without protection from a racing peer.
            logging::logWarning("Could not guard taking over the lock file '{}' (error {}).", path, turn_.error());
        } else if (turn_.outcome() == GlobalMutexTurn::Outcome::Busy) {
            throw LockFileOwned(path, "another instance is taking the lock file over.");
        }
    }

private:
    GlobalMutexTurn turn_;
};

/// The layer's last error as a reason.
std::string lastErrorText()
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return fmt::format("{} ({})", oslayer::errorMessage(error), error);
}

/// Creates the file anew and writes the text into it without following a link at the path:
/// whatever stands there is removed first, and the exclusive creation fails rather than open
/// something that appeared meanwhile. Every step goes through the layer, so that a process that
/// trusts no redirection (oslayer/files/RedirectionTrust.h) makes and removes nothing through a link on
/// the way either.
void createFileWith(const std::string& path, const std::string& text)
{
    if (!file_system::createFolders(std::filesystem::path(path).parent_path().string())) {
        throw std::runtime_error("Failed to create the folder of the file: " + lastErrorText());
    }
    // A read-only file is stale all the same: the attribute goes with it.
    const auto removed = [&] {
        return oslayer::deleteFile(path) || oslayer::getLastError() == oslayer::ERROR_FILE_NOT_FOUND;
    };
    if (!removed() && !(oslayer::getLastError() == oslayer::ERROR_ACCESS_DENIED &&
                        oslayer::setFileAttributes(path, oslayer::FILE_ATTRIBUTE_NORMAL) && removed())) {
        throw std::runtime_error("Failed to remove the stale file: " + lastErrorText());
    }
    const operating_system::UniqueHandle file(oslayer::createFile(
        path, oslayer::GENERIC_WRITE, oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE,
        oslayer::CREATE_NEW, oslayer::FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.isValid()) {
        throw std::runtime_error("Failed to create the file: " + lastErrorText());
    }
    // The text goes in one write.
    std::uint32_t written = 0;
    if (!oslayer::writeFile(file.get(), text.data(), static_cast<std::uint32_t>(text.size()), &written) ||
        written != text.size()) {
        throw LockFileError(path, "failed to write PID to the file.");
    }
}

bool endsWithIgnoringCase(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size()
        && fundamentals::equalsIgnoreCase(std::string_view(text).substr(text.size() - ending.size()), ending);
}

} // namespace

LockFile::LockFile(const std::string& locksFolder, const fundamentals::Optional<std::string>& fileName,
                   std::string name, PidProvider processId, RunningProcessProvider isRunning,
                   ProcessPathProvider processPath)
    : name_(std::move(name)),
      fileName_(fileName ? *fileName : name_),
      path_(file_system::appendPath(locksFolder, fileName_ + ".lock")),
      processId_(std::move(processId)),
      isRunning_(std::move(isRunning)),
      processPath_(std::move(processPath))
{
    if (!processId_) {
        throw LockFileError(path_, "Cannot create lock file object for without a PID provider.");
    }
    if (!isRunning_) {
        throw LockFileError(path_, "Cannot create lock file object for without a running process provider.");
    }
    if (!processPath_) {
        throw LockFileError(path_, "Cannot create lock file object for without a process path provider.");
    }
}

fundamentals::Optional<bool> LockFile::exists() const
{
    try {
        // A look that fails is no answer: taken for "no file", a lock would replace a live owner's.
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(path_, error);
        if (error && status.type() != std::filesystem::file_type::not_found) {
            logging::logError("Failed to check if lock file '{}' exists: {}", path_, error.message());
            return {};
        }
        return std::filesystem::is_regular_file(status);
    } catch (const std::exception& error) {
        logging::logError("Failed to check if lock file '{}' exists: {}", path_, errorText(error));
    } catch (...) {
        logging::logError("Unknown error while trying to check if lock file '{}' exists.", path_);
    }
    return {};
}

fundamentals::Optional<Pid> LockFile::readPid() const
{
    bool unreadable = false;
    return readOwner(unreadable);
}

fundamentals::Optional<Pid> LockFile::readOwner(bool& unreadable) const
{
    unreadable = false;
    try {
        std::error_code lookError;
        const std::filesystem::file_status status = std::filesystem::symlink_status(path_, lookError);
        if (lookError && status.type() != std::filesystem::file_type::not_found) {
            // A look that fails tells nothing of what stands there: an unknown owner, not none.
            logging::logWarning("Lock file '{}' cannot be looked at ({}); its owner is unknown.", path_,
                                lookError.message());
            unreadable = true;
            return {};
        }
        if (holdsNoRegularFile(status)) {
            // A link could lead to any file and a device reads as anything: no owner, so stale.
            logging::logWarning("Lock file '{}' is not a regular file.", path_);
            return {};
        }
        if (!std::filesystem::is_regular_file(status)) {
            logging::logDebug("Lock file '{}' doesn't exist.", path_);
            return {};
        }
        bool missing = false;
        const auto content = file_system::readFile(path_, file_system::maxWholeFileSize, missing);
        if (!content && !missing && file_system::wholeFileProblem(path_).empty()) {
            // A regular file held without sharing reading for longer than a read waits, denied or
            // failing: whoever owns it may well run, so it is no free lock.
            logging::logWarning("Lock file '{}' cannot be read; its owner is unknown.", path_);
            unreadable = true;
            return {};
        }
        if (!content || content->empty()) {
            logging::logWarning("Failed to retrieve lock file contents ('{}').", path_);
            return {};
        }
        const unsigned long long value = std::stoull(*content);
        constexpr unsigned long long largest = std::numeric_limits<std::uint32_t>::max();
        if (value > largest) {
            logging::logWarning("Converted PID, {}, is too large to fit in the Pid type (max: {}).", value, largest);
            return {};
        }
        return Pid(static_cast<std::uint32_t>(value));
    } catch (const std::exception& error) {
        logging::logError("Failed to read PID from lock file '{}': {}", path_, errorText(error));
    } catch (...) {
        logging::logError("Unknown error while trying to read PID from lock file '{}'.", path_);
    }
    return {};
}

bool LockFile::isStale(const fundamentals::Optional<Pid>& pid) const
{
    if (!pid) {
        return true;
    }
    if (*pid == processId_()) {
        return false;
    }
    if (!isRunning_(*pid)) {
        return true;
    }
    return !endsWithIgnoringCase(processPath_(*pid), name_);
}

fundamentals::Optional<bool> LockFile::isStale() const
{
    try {
        bool unreadable = false;
        const auto pid = readOwner(unreadable);
        if (unreadable) {
            return {};
        }
        return isStale(pid);
    } catch (const std::exception& error) {
        logging::logError("Failed to check if lock file '{}' is stale: {}", path_, errorText(error));
    } catch (...) {
        logging::logError("Unknown error while trying to check if lock file '{}' is stale.", path_);
    }
    return {};
}

fundamentals::Optional<bool> LockFile::isOwned() const
{
    try {
        bool unreadable = false;
        const auto pid = readOwner(unreadable);
        if (unreadable) {
            return {};
        }
        return pid && *pid == processId_();
    } catch (const std::exception& error) {
        logging::logError("Failed to check if lock file '{}' is owned: {}", path_, errorText(error));
    } catch (...) {
        logging::logError("Unknown error while trying to check if lock file '{}' is owned.", path_);
    }
    return {};
}

void LockFile::lock()
{
    const TakeoverGuard guard(path_);
    const auto present = exists();
    if (!present) {
        // Not a LockFileError: that makes a guard remove the file and lock again.
        throw LockFileOwned(path_, "the lock file cannot be looked at, so its owner is unknown.");
    }
    if (*present) {
        bool unreadable = false;
        const auto pid = readOwner(unreadable);
        if (unreadable) {
            // Not a LockFileError: that makes a guard remove the file and lock again.
            throw LockFileOwned(path_, "the lock file cannot be read, so its owner is unknown.");
        }
        bool ownedHere = false;
        try {
            ownedHere = pid && *pid == processId_();
        } catch (const LockFileError&) {
            throw;
        } catch (const std::exception& error) {
            throw LockFileError(path_, "failed to check if the lock file is already owned", error);
        }
        if (ownedHere) {
            throw LockFileOwned(path_, "the lock file is already owned.");
        }
        bool stale = false;
        try {
            stale = isStale(pid);
        } catch (const LockFileError&) {
            throw;
        } catch (const std::exception& error) {
            throw LockFileError(path_, "failed to check if the lock file is stale", error);
        }
        if (!stale) {
            throw LockFileOwned(path_, "the lock file is not stale.");
        }
    }
    writeFile();
}

void LockFile::writeFile()
{
    const std::filesystem::file_status status = entryStatus(path_);
    if (std::filesystem::is_directory(status) && !file_system::deleteFileOrDirectory(path_)) {
        throw LockFileError(path_, "failed to remove directory occupying the lock file's location.");
    }
    if (holdsNoRegularFile(status)) {
        logging::logWarning("Replacing '{}', which is not a regular file, by the lock file.", path_);
    }
    try {
        createFileWith(path_, fmt::format("{}", processId_()));
    } catch (const LockFileError&) {
        throw;
    } catch (const std::exception& error) {
        logging::logWarning("Failed to create lock file '{}': {}.", path_, errorText(error));
        throw LockFileError(path_, errorText(error), error);
    }

    // Members of the Users group may rewrite and delete the file whichever account created it.
    logging::logInformation("Adding write access for Users group to '{}'.", path_);
    try {
        const operating_system::UniqueSid users = file_system::createUsersGroupSid();
        oslayer::ExplicitAccess entry;
        entry.accessPermissions = usersGroupRights;
        entry.accessMode = oslayer::SET_ACCESS;
        entry.inheritance = inheritedByFilesAndFolders;
        entry.trustee.trusteeForm = oslayer::TRUSTEE_IS_SID;
        entry.trustee.trusteeType = oslayer::TRUSTEE_IS_GROUP;
        entry.trustee.name = users.get();
        const operating_system::UniqueLocalMemory acl = file_system::buildDaclWithEntry(path_, entry);
        const oslayer::PACL list = acl.get();
        file_system::setPermissionsAndOwner(path_, nullptr, list, file_system::SecurityFlag::SetDacl, nullptr);
    } catch (const std::exception& error) {
        logging::logWarning("Failed to set write permissions on the lock-file '{}': {}", path_, errorText(error));
    }
}

void LockFile::release() noexcept
{
    // A look or read that fails for a moment must not leave the file behind: this process's next
    // lock would find it owned. While its owner is unknown it is asked again, a few times.
    for (int attempt = 1; attempt <= releaseAttempts; ++attempt) {
        try {
            bool unreadable = false;
            const auto pid = readOwner(unreadable);
            if (!unreadable) {
                if (pid && *pid == processId_()) {
                    file_system::deleteFile(path_);
                }
                return;
            }
        } catch (const std::exception& error) {
            logging::logError("Failed to unlock the lock file '{}': {}", path_, errorText(error));
            return;
        } catch (...) {
            logging::logError("Unknown error while trying to unlock the lock file '{}'.", path_);
            return;
        }
        std::this_thread::sleep_for(releasePause);
    }
    logging::logError("The lock file '{}' is left: its owner cannot be read.", path_);
}

} // namespace holvex::single_instance
