#pragma once
// The folder that holds the desktop client's databases.
//
// The preferences store decides it (its storage path preference); until that store is plugged in
// with setStorageFolderProvider, the machine's default storage folder is used.

#include <functional>
#include <string>

namespace holvex::sql_fundamentals {

using StorageFolderProvider = std::function<std::string()>;

/// The current storage folder, asked of the provider on every call.
std::string storageFolder();

/// Replaces the provider; an empty function restores the machine's default storage folder.
void setStorageFolderProvider(StorageFolderProvider provider);

} // namespace holvex::sql_fundamentals
