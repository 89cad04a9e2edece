#pragma once
// The updater's single-instance guard: its global mutex and its lock file "ORVupdater.exe" in the
// per-user locks folder. Every operation that changes downloaded or installed files holds it, so no
// two updaters work on the same files.

#include "foundation/Optional.h"
#include "platform/ApplicationInstance.h"

#include <memory>
#include <string>

namespace orv::instance {

inline constexpr const char* updaterInstanceName = "ORVupdater.exe";
inline constexpr const char* updaterInstanceMutex = "Local\\ORV_LAUNCHER_UPDATER_SINGLE_INSTANCE_MUTEX";

class UpdaterInstance {
public:
    /// The process's guard, made on first use over the launcher's locks folder.
    static UpdaterInstance& instance();

    explicit UpdaterInstance(std::string locksFolder);
    ~UpdaterInstance();
    UpdaterInstance(const UpdaterInstance&) = delete;
    UpdaterInstance& operator=(const UpdaterInstance&) = delete;

    /// Takes the mutex and the lock file; throws the guard's error when either is held elsewhere.
    void lock();
    /// Releases the lock file and the mutex, so that another updater can take them. Safe to call
    /// when nothing is held.
    void unlock() noexcept;

private:
    std::string locksFolder_;
    // The guard closes its mutexes only when destroyed, so unlocking replaces it by a fresh one.
    std::unique_ptr<holvex::single_instance::ApplicationInstance> guard_;
    holvex::fundamentals::Optional<holvex::single_instance::LockFile> lockFile_;
};

} // namespace orv::instance
