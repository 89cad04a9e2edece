/*
 * Default preparation for file-backed stores; the derived policy's location() decides which file
 * is created.
 */
#include "platform/PreferenceStore.h"

#include "foundation/files/FileOperations.h"

namespace holvex::preferences {

void FileStoragePolicy::prepare()
{
    file_system::createEmptyFile(location());
}

} // namespace holvex::preferences
