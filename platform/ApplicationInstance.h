#pragma once
// Guards one program against running twice: a named global mutex, optional further mutexes and a
// lock file holding the owner's process id, in the program's per-user locks folder. Each program
// builds one guard (a function-local static) and calls it from its main thread only.

#include "foundation/Optional.h"
#include "platform/GlobalMutex.h"
#include "platform/LockFile.h"

#include <memory>
#include <string>
#include <vector>

namespace holvex::single_instance {

/// What an instance guards itself with.
struct InstanceInformation {
    /// At least one of the mutex name, the file name and the additional mutexes must be given (a
    /// suffix alone does not count): SingleInstanceError otherwise.
    InstanceInformation(fundamentals::Optional<std::string> mutexName, fundamentals::Optional<std::string> fileName,
                        fundamentals::Optional<std::string> suffix, std::vector<std::string> additionalMutexes);

    InstanceInformation(InstanceInformation&&) = default;
    InstanceInformation& operator=(InstanceInformation&&) = default;

    /// The instance's own global mutex.
    fundamentals::Optional<std::string> mutexName;
    /// Base name of the lock file (the executable's file name); empty: no lock file.
    fundamentals::Optional<std::string> fileName;
    /// Text added to the lock file name after a separator.
    fundamentals::Optional<std::string> suffix;
    /// Further global mutexes to hold.
    std::vector<std::string> additionalMutexes;
};

/// The traces of other instances: existing mutexes, and paths of live lock files of others.
struct OtherInstanceLocks {
    std::vector<std::string> mutexNames;
    std::vector<std::string> lockFilePaths;
};

class ApplicationInstance {
public:
    /// Nothing is created or locked yet.
    ApplicationInstance(std::string locksFolder, InstanceInformation information);
    /// Closes the held mutexes; the lock file is left to its holder.
    virtual ~ApplicationInstance();

    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    /// Takes the own mutex (its SingleInstanceError passes through), the additional mutexes (a
    /// failure is logged) and the lock file, answered locked (empty without a file name). A lock
    /// file that cannot be written is removed and locked once more. LockFileError, LockFileOwned.
    fundamentals::Optional<LockFile> lock();

    /// Whether another instance runs: its mutex exists, or the lock file has a live owner (or
    /// cannot be checked).
    bool isOtherInstanceRunning();

    /// True when another instance is detected; false when the live owner of the lock file runs the
    /// same program file as this process; empty when nothing is found or a check failed. Errors of
    /// the program-path query pass through.
    fundamentals::Optional<bool> detectOtherInstance();

    /// The instance's lock file, not locked. LockFileError.
    LockFile makeLockFile();

protected:
    virtual OtherInstanceLocks findOtherInstanceLocks();
    virtual void removeLockFile(const LockFile& lockFile);
    virtual fundamentals::Optional<std::string> lockFileName();
    virtual std::string lockFileNamePattern();
    virtual fundamentals::Optional<std::string> lockFileSearchPattern();
    virtual std::vector<std::string> otherInstanceMutexNames();
    virtual std::string lockFileNameSeparator();

    const std::string& locksFolder() const { return locksFolder_; }

private:
    /// Whether a found lock file belongs to another instance that runs.
    bool isForeignLiveLock(const std::string& path);

    std::string locksFolder_;
    fundamentals::Optional<std::string> mutexName_;
    fundamentals::Optional<std::string> fileName_;
    fundamentals::Optional<std::string> suffix_;
    std::vector<std::string> additionalMutexes_;
    std::vector<std::unique_ptr<GlobalMutex>> heldMutexes_;
};

} // namespace holvex::single_instance
