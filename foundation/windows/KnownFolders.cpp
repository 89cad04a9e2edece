#include "foundation/windows/KnownFolders.h"

#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Processes.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/UnicodeConverter.h>

#include <vector>

namespace holvex::file_system {

namespace {

/// The system's text as UTF-8. The host's folder names are bytes: one that is not UTF-8 fails the
/// conversion as an unpaired surrogate would on Windows.
std::string systemTextToUtf8(const std::string& text)
{
    Poco::UTF16String wide;
    Poco::UnicodeConverter::convert(text, wide);
    std::string converted;
    Poco::UnicodeConverter::convert(wide, converted);
    if (converted != text) {
        throw Poco::DataFormatException("The text is not valid UTF-8", text);
    }
    return converted;
}

} // namespace

std::string shellFolderPath(int csidl, const std::string& fallbackVariable)
{
    std::string folder;
    if (oslayer::shGetFolderPath(csidl, oslayer::NULL_HANDLE, oslayer::SHGFP_TYPE_CURRENT, folder) == oslayer::S_OK) {
        return systemTextToUtf8(folder);
    }
    return Poco::Environment::get(fallbackVariable);
}

std::string knownFolderPath(const oslayer::Guid& folderId)
{
    std::string folder;
    const oslayer::HRESULT result = oslayer::shGetKnownFolderPath(folderId, 0, oslayer::NULL_HANDLE, folder);
    if (result != oslayer::S_OK) {
        logging::logError("Failed to get known directory path for Folder ID '{}', error {}.",
                          knownFolderIdText(folderId), result);
        return {};
    }
    try {
        return systemTextToUtf8(folder);
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Failed to convert known directory path for Folder ID '{}'.",
                          knownFolderIdText(folderId));
        return {};
    }
}

std::string knownFolderIdText(const oslayer::Guid& folderId)
{
    std::vector<char16_t> buffer(48);
    int written = 0;
    while ((written = oslayer::stringFromGuid2(folderId, buffer.data(), static_cast<int>(buffer.size()))) == 0) {
        buffer.assign(buffer.size() * 2, u'\0');
    }
    try {
        // Without the terminating zero.
        Poco::UTF16String wide(buffer.begin(), buffer.begin() + (written - 1));
        std::string text;
        Poco::UnicodeConverter::convert(wide, text);
        return text;
    } catch (const Poco::Exception& error) {
        logging::logWarning(error, "Failed to convert known folder ID.");
        return {};
    }
}

std::string localAppDataFolder()
{
    return knownFolderPath(oslayer::FOLDERID_LocalAppData);
}

std::string userProfileFolder()
{
    return knownFolderPath(oslayer::FOLDERID_Profile);
}

std::string localMakerDataFolder()
{
    return localAppDataFolder() + "/QuvCorp";
}

std::string localClientDataFolder()
{
    return localMakerDataFolder() + "/Holvex";
}

std::string machineMakerDataFolder()
{
    return Poco::Path::expand(shellFolderPath(oslayer::CSIDL_COMMON_APPDATA, "ALLUSERSPROFILE")) + "/QuvCorp";
}

std::string machineClientDataFolder()
{
    return machineMakerDataFolder() + "/Holvex";
}

std::string machineClientDataFolderExpanded()
{
    return Poco::Path::expand(machineMakerDataFolder() + "/Holvex");
}

std::string logsFolder()
{
    return machineClientDataFolder() + "/logs";
}

std::string documentsClientFolder()
{
    return Poco::Path::expand(shellFolderPath(oslayer::CSIDL_PERSONAL, "USERPROFILE") + "/QUV Holvex");
}

std::string executableFolder()
{
    std::string program;
    if (oslayer::getModuleFileName(program) == 0) {
        return Poco::Path::current();
    }
    try {
        Poco::Path folder(systemTextToUtf8(program));
        folder.makeParent();
        return folder.toString();
    } catch (const Poco::Exception&) {
        // A program path that is no text is treated as an unknown one; the path itself stays out
        // of the log, whose lines are text.
        logging::logError("The program's path is not valid UTF-8; the working folder stands in for its folder.");
        return Poco::Path::current();
    }
}

// The constants are built on first use rather than before main: a folder that cannot be found then
// fails the caller that needs it instead of aborting the program before it can log anything.
const std::string& localPreferenceFilePath()
{
    static const std::string path = appendPath(appendPath(localClientDataFolder(), "Configuration"), "config.json");
    return path;
}

const std::string& systemPreferenceFilePath()
{
    static const std::string path = appendPath(machineClientDataFolder(), "config.json");
    return path;
}

const std::string& defaultStorageFolder()
{
    static const std::string path = appendPath(machineClientDataFolder(), "storage");
    return path;
}

const std::string& defaultLibraryFolder()
{
    static const std::string path = appendPath(executableFolder(), "Games");
    return path;
}

} // namespace holvex::file_system
