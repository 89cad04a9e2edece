#include "storage/StorageFolder.h"

#include "foundation/KnownFolders.h"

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
        std::lock_guard<std::mutex> lock(providerMutex);
        current = provider();
    }
    return current ? current() : file_system::defaultStorageFolder();
}

void setStorageFolderProvider(StorageFolderProvider replacement)
{
    std::lock_guard<std::mutex> lock(providerMutex);
    provider() = std::move(replacement);
}

} // namespace holvex::sql_fundamentals
