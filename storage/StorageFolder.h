#pragma once
// The folder that holds the desktop client's databases: the preferences' storage path (the
// machine's default storage folder when the machine-wide preference file names none).

#include <functional>
#include <string>

namespace holvex::sql_fundamentals {

using StorageFolderProvider = std::function<std::string()>;

/// The current storage folder, asked on every call. An unreadable storage-path preference throws
/// the preference store's error.
std::string storageFolder();

/// Test seam: answers the storage folder from the provider instead of the preferences (a scratch
/// folder per test); an empty function restores the preferences' storage path.
void setStorageFolderProvider(StorageFolderProvider provider);

} // namespace holvex::sql_fundamentals
