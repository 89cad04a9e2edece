#pragma once
// Seeding the known folders (oslayer/system/KnownFolders.h): a folder's path, or the failure asking for it
// answers.

#include "oslayer/system/KnownFolders.h"

namespace oslayer {

/// Seeds a folder, or drops its seed. Throw std::runtime_error without a machine root or for a
/// malformed seed document.
void setFolderSeed(KnownFolder folder, const FolderSeed& seed);
void clearFolderSeed(KnownFolder folder);

} // namespace oslayer
