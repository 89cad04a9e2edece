/*
 * Holds the updater's mutex and lock file as a pair: lock takes both or neither, and unlock swaps
 * the guard for an unlocked one so the object can be locked again.
 */
#include "updater/app/UpdaterInstance.h"

#include "installation/LauncherFolders.h"

namespace orv::instance {

namespace {

std::unique_ptr<holvex::single_instance::ApplicationInstance> makeGuard(const std::string& locksFolder)
{
    return std::make_unique<holvex::single_instance::ApplicationInstance>(
        locksFolder, holvex::single_instance::InstanceInformation(std::string(updaterInstanceMutex),
                                                                  std::string(updaterInstanceName), {}, {}));
}

} // namespace

UpdaterInstance& UpdaterInstance::instance()
{
    static UpdaterInstance updaterInstance(launcher::locksDirectory());
    return updaterInstance;
}

// The guard is built from the member, because the parameter has already been moved from.
UpdaterInstance::UpdaterInstance(std::string locksFolder)
    : locksFolder_(std::move(locksFolder)), guard_(makeGuard(locksFolder_))
{
}

UpdaterInstance::~UpdaterInstance()
{
    unlock();
}

void UpdaterInstance::lock()
{
    try {
        // The guard is null here only if the last unlock could not build a replacement.
        if (!guard_) {
            guard_ = makeGuard(locksFolder_);
        }
        lockFile_ = guard_->lock();
    } catch (...) {
        // A mutex taken before the lock file failed must not stay held.
        unlock();
        throw;
    }
}

void UpdaterInstance::unlock() noexcept
{
    if (lockFile_) {
        lockFile_->release();
        lockFile_.reset();
    }
    try {
        guard_ = makeGuard(locksFolder_);
    } catch (...) {
        // Dropping the old guard still frees its mutex; the next lock builds another.
        guard_.reset();
    }
}

} // namespace orv::instance
