#include "environment/EnvironmentFile.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"

namespace holvex::environment {

std::string environmentSettingsPath()
{
    return file_system::appendPath(file_system::machineClientDataFolder(), environmentSettingsFileName);
}

EnvironmentFile EnvironmentFile::read(const std::string& path)
{
    EnvironmentFile file;
    file.path = path;
    file.exists = file_system::fileExists(path);
    if (file.exists) {
        // Opened once by the reader that refuses a pipe or device put in the file's place.
        file.content = file_system::readFile(path);
    }
    return file;
}

const EnvironmentFile& EnvironmentFile::machine()
{
    static const EnvironmentFile file = read(environmentSettingsPath());
    return file;
}

} // namespace holvex::environment
