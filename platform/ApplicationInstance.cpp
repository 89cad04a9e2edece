/*
 * Tells whether another instance of the application is running and marks this one as running, by
 * global mutexes and by a lock file in a folder. lock takes the mutexes first and keeps them in
 * heldMutexes_, then hands the lock file to the caller. isOtherInstanceRunning looks only at this
 * instance's own names, while detectOtherInstance first asks findOtherInstanceLocks for locks
 * under other names and then examines its own lock file. The name functions at the end feed both
 * the lock file and the search for others, so the two must stay in step.
 */
#include "platform/ApplicationInstance.h"

#include "foundation/files/DirectoryListing.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "platform/ProcessQueries.h"

namespace holvex::single_instance {

using process_launching::Pid;

namespace {

bool sameText(const std::string& left, const std::string& right)
{
    return left.size() == right.size() && fundamentals::toLower(left) == fundamentals::toLower(right);
}

// Absent and empty count alike as not configured, so no main mutex or lock file is used under an
// empty name.
bool hasText(const fundamentals::Optional<std::string>& text)
{
    return text && !text->empty();
}

} // namespace

InstanceInformation::InstanceInformation(fundamentals::Optional<std::string> mutexName,
                                         fundamentals::Optional<std::string> fileName,
                                         fundamentals::Optional<std::string> suffix,
                                         std::vector<std::string> additionalMutexes)
    : mutexName(std::move(mutexName)),
      fileName(std::move(fileName)),
      suffix(std::move(suffix)),
      additionalMutexes(std::move(additionalMutexes))
{
    // The parameters have the same names as the members and were moved from above, so this-> is
    // needed to test the stored values. A suffix alone is not enough, as it only extends a file
    // name.
    if (!hasText(this->mutexName) && !hasText(this->fileName) && this->additionalMutexes.empty()) {
        throw SingleInstanceError(
            "Instance information must specify at least one of: mutex name, filename, additional mutexes.");
    }
}

ApplicationInstance::ApplicationInstance(std::string locksFolder, InstanceInformation information)
    : locksFolder_(std::move(locksFolder)),
      mutexName_(std::move(information.mutexName)),
      fileName_(std::move(information.fileName)),
      suffix_(std::move(information.suffix)),
      additionalMutexes_(std::move(information.additionalMutexes))
{
}

ApplicationInstance::~ApplicationInstance() = default;

LockFile ApplicationInstance::makeLockFile()
{
    return LockFile(locksFolder_, lockFileName(), fileName_ ? *fileName_ : std::string(),
                    &process_launching::currentProcessId, &process_launching::isProcessRunning,
                    &process_launching::processPath);
}

fundamentals::Optional<LockFile> ApplicationInstance::lock()
{
    // An error for the main mutex leaves this function, and nothing further is taken; an
    // additional mutex that fails is only logged.
    if (hasText(mutexName_)) {
        heldMutexes_.push_back(lockGlobalMutex(*mutexName_));
    }
    for (const auto& name : additionalMutexes_) {
        try {
            heldMutexes_.push_back(lockGlobalMutex(name));
        } catch (const SingleInstanceError& error) {
            logging::logWarning("Failed to lock additional mutex '{}': {}", name, error.message());
        }
    }
    if (!hasText(fileName_)) {
        // An empty result here means that no lock file is configured, not that locking failed; the
        // mutexes taken above stay held.
        return {};
    }
    LockFile lockFile = makeLockFile();
    // One retry: if the first attempt fails, the file in the way is deleted and the lock taken
    // again. An error from the deletion or the second attempt goes to the caller.
    try {
        lockFile.lock();
    } catch (const LockFileError& error) {
        logging::logError("Failed to create a lock file for '{}': {}.", *fileName_, error.message());
        removeLockFile(lockFile);
        lockFile.lock();
    }
    return fundamentals::Optional<LockFile>(std::move(lockFile));
}

bool ApplicationInstance::isOtherInstanceRunning()
{
    if (hasText(mutexName_) && globalMutexExists(*mutexName_)) {
        return true;
    }
    if (hasText(fileName_)) {
        // An empty answer means the check failed and counts as running here; detectOtherInstance
        // and isForeignLiveLock treat it as not running.
        const auto stale = makeLockFile().isStale();
        return !stale || !*stale;
    }
    return false;
}

OtherInstanceLocks ApplicationInstance::findOtherInstanceLocks()
{
    OtherInstanceLocks locks;
    for (const auto& name : otherInstanceMutexNames()) {
        // This instance's own mutex would otherwise be reported as someone else's.
        if (mutexName_ && name == *mutexName_) {
            continue;
        }
        if (globalMutexExists(name)) {
            locks.mutexNames.push_back(name);
        }
    }
    if (const auto pattern = lockFileSearchPattern()) {
        for (const auto& path : file_system::findFiles(locksFolder_, {*pattern}, file_system::FileSearchMode::TopLevelOnly, 0)) {
            if (isForeignLiveLock(path)) {
                locks.lockFilePaths.push_back(path);
            }
        }
    }
    return locks;
}

bool ApplicationInstance::isForeignLiveLock(const std::string& path)
{
    std::string lockName = file_system::fileNameFromPath(path);
    // Cuts off the five characters of the last .lock: app-x.lock becomes app-x, the form
    // lockFileName returns.
    if (const auto ending = lockName.rfind(".lock"); ending != std::string::npos) {
        lockName.erase(ending, 5);
    }
    if (const auto own = lockFileName(); own && *own == lockName) {
        return false;
    }
    const LockFile found(locksFolder_, fundamentals::Optional<std::string>(), lockName,
                         &process_launching::currentProcessId, &process_launching::isProcessRunning,
                         &process_launching::processPath);
    const auto stale = found.isStale();
    return stale && !*stale;
}

// Returns true for another instance, and empty if none was found or a check failed. Once its own
// lock file proves live, the answer depends on the process that holds it: false if it runs the
// same program file, true if a different one.
fundamentals::Optional<bool> ApplicationInstance::detectOtherInstance()
{
    const OtherInstanceLocks locks = findOtherInstanceLocks();
    for (const auto& name : locks.mutexNames) {
        if (!mutexName_ || name != *mutexName_) {
            logging::logInformation("Detected other application instance (mutex '{}').", name);
            return true;
        }
    }
    if (!hasText(fileName_)) {
        logging::logDebug("The application instance, '{}', does not use file locks.",
                          mutexName_ ? *mutexName_ : std::string("<unnamed>"));
        return {};
    }
    const LockFile own = makeLockFile();
    for (const auto& path : locks.lockFilePaths) {
        // Compared without regard to case, so the own lock file is not counted when its path
        // differs only in case.
        if (!sameText(path, own.path())) {
            // A name found in the folder: whoever can write there chose it.
            logging::logInformation("Detected another application instance (lock file '{}').",
                                    logging::outsideText(path));
            return true;
        }
    }
    const auto present = own.exists();
    if (!present) {
        logging::logError("Failed to check if application lock file exists. Assuming that another instance of the "
                          "application is not running.");
        return {};
    }
    if (!*present) {
        logging::logInformation("Detected no other application instance (no lock file).");
        return {};
    }
    const auto stale = own.isStale();
    if (!stale) {
        logging::logError("Failed to check if application lock file is stale. Assuming that another instance of the "
                          "application is not running.");
        return {};
    }
    if (*stale) {
        logging::logInformation("Detected no other application instance (lock file is stale).");
        return {};
    }
    const auto pid = own.readPid();
    if (!pid) {
        logging::logError("Failed to retrieve the PID of the other application instance from its lock file. Assuming "
                          "it's not actually running.");
        return {};
    }
    return !sameText(process_launching::processPath(*pid), process_launching::currentProcessPath());
}

void ApplicationInstance::removeLockFile(const LockFile& lockFile)
{
    logging::logDebug("Attempting to to delete the lock file for '{}'", lockFile.fileName());
    // A standard exception from the deletion becomes a LockFileError, so callers of lock see the
    // same type as for a failed lock.
    try {
        // The lock file itself: what blocked the first attempt must be gone for the retry.
        file_system::deleteFile(lockFile.path());
    } catch (const std::exception& error) {
        throw LockFileError(lockFile.path(), "Failed to remove the lock file via OS delete.", error);
    }
}

fundamentals::Optional<std::string> ApplicationInstance::lockFileName()
{
    if (!hasText(fileName_)) {
        return {};
    }
    const bool withSuffix = hasText(suffix_);
    // app with suffix x gives app-x, without a suffix just app. The pattern comes from a function,
    // so fmt::runtime is needed to use it as a format string.
    return fmt::format(fmt::runtime(lockFileNamePattern()), fmt::arg("filename", *fileName_),
                       fmt::arg("separator", withSuffix ? lockFileNameSeparator() : std::string()),
                       fmt::arg("suffix", withSuffix ? *suffix_ : std::string()));
}

std::string ApplicationInstance::lockFileNamePattern()
{
    // The placeholder names must match the fmt::arg names in lockFileName and
    // lockFileSearchPattern, or formatting throws.
    return "{filename}{separator}{suffix}";
}

fundamentals::Optional<std::string> ApplicationInstance::lockFileSearchPattern()
{
    if (!hasText(fileName_)) {
        return {};
    }
    const bool withSuffix = hasText(suffix_);
    // With a suffix the pattern is app-*.lock, which finds instances under other suffixes; without
    // one it is app.lock.
    return fmt::format(fmt::runtime(lockFileNamePattern()), fmt::arg("filename", *fileName_),
                       fmt::arg("separator", withSuffix ? lockFileNameSeparator() : std::string()),
                       fmt::arg("suffix", withSuffix ? std::string("*.lock") : std::string(".lock")));
}

std::vector<std::string> ApplicationInstance::otherInstanceMutexNames()
{
    return {};
}

std::string ApplicationInstance::lockFileNameSeparator()
{
    return "-";
}

} // namespace holvex::single_instance
