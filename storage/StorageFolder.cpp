/*
 * Resolves the storage folder from a replaceable provider, falling back to the preferences; a
 * mutex guards the shared provider.
 */
#include "storage/StorageFolder.h"

#include "platform/Preferences.h"

#include <mutex>
#include <utility>

namespace holvex::sql_fundamentals {

namespace {

std::mutex providerMutex;

StorageFolderProvider& provider()
{
    static StorageFolderProvider current;
    return current;
}

} // namespace

std::string storageFolder()
{
    StorageFolderProvider current;
    {
        // The provider is copied under the lock but called after its release, so it may itself
        // call setStorageFolderProvider without deadlocking.
        std::lock_guard<std::mutex> lock(providerMutex);
        current = provider();
    }
    return current ? current() : preferences::Preferences::instance().storagePath();
}

void setStorageFolderProvider(StorageFolderProvider replacement)
{
    std::lock_guard<std::mutex> lock(providerMutex);
    provider() = std::move(replacement);
}

} // namespace holvex::sql_fundamentals
