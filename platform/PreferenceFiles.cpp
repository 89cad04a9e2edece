#include "platform/PreferenceFiles.h"

#include "foundation/AccessControl.h"
#include "foundation/DurableFile.h"
#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "foundation/InteractiveUser.h"
#include "foundation/JsonSerializer.h"
#include "foundation/KnownFolders.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "oslayer/FileCreation.h"
#include "oslayer/FileHandles.h"
#include "oslayer/WinError.h"

#include <cstdint>

namespace holvex::preferences {

namespace {

/// Keeps a copy of an unreadable file before it is replaced, so what another program wrote there
/// is not lost. Read by the reader that refuses a pipe or device in the file's place.
void keepUnreadableCopy(const std::string& filePath)
{
    const std::string copyPath = filePath + unreadableCopySuffix;
    const fundamentals::Optional<std::string> bytes = file_system::readFile(filePath);
    if (!bytes.hasValue()) {
        logging::logWarning("Could not keep a copy of the unreadable file '{}': it cannot be read.", filePath);
    } else if (!file_system::writeFileDurably(copyPath, bytes.value())) {
        logging::logWarning("Could not keep a copy of the unreadable file '{}'.", filePath);
    } else {
        logging::logInformation("Kept a copy of the unreadable file '{}' as '{}'.", filePath, copyPath);
    }
}

/// Writes the text over the file's content in place and flushes it to the disk: for a file the
/// caller may write but not replace. False after a logged error.
bool writeInPlace(const std::string& filePath, const std::string& text)
{
    const oslayer::Handle file = oslayer::createFile(filePath, oslayer::GENERIC_WRITE, oslayer::FILE_SHARE_READ,
                                                     oslayer::TRUNCATE_EXISTING, oslayer::FILE_ATTRIBUTE_NORMAL);
    if (file == oslayer::INVALID_HANDLE_VALUE) {
        logging::logError("Failed to write JSON to file '{}': {}", filePath,
                          oslayer::errorMessage(oslayer::getLastError()));
        return false;
    }
    const operating_system::UniqueHandle held(file);
    std::uint32_t written = 0;
    if (!oslayer::writeFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &written)
        || !oslayer::flushFileBuffers(file)) {
        logging::logError("Failed to write JSON to file '{}': {}", filePath,
                          oslayer::errorMessage(oslayer::getLastError()));
        return false;
    }
    return true;
}

} // namespace

std::string LocalStoragePolicy::location() const
{
    // Built afresh (as localPreferenceFilePath is built once), so a change of the machine's folders
    // is followed.
    return file_system::appendPath(file_system::appendPath(file_system::localClientDataFolder(), "Configuration"),
                                   "config.json");
}

std::string SystemStoragePolicy::location() const
{
    return file_system::appendPath(file_system::machineClientDataFolder(), "config.json");
}

void SystemStoragePolicy::prepare()
{
    FileStoragePolicy::prepare();
    const std::string path = location();
    logging::logInformation("Adding read/write access and setting ownership for Users group to '{}'.", path);
    const operating_system::UniqueSid users = file_system::createUsersGroupSid();
    file_system::grantGroupAccess(users.get(), path);
}

bool replaceJsonFile(const std::string& filePath, const Poco::JSON::Object::Ptr& object)
{
    // A file that Windows refuses to replace (read-only, hidden) goes through the serializer, which
    // reports the refusal and knows how to deal with a hidden file.
    if (oslayer::checkCreateAlways(filePath) != oslayer::ERROR_SUCCESS) {
        return json::Serializer::Serialize(filePath, object, true);
    }
    std::string text;
    try {
        text = json::Serializer::toText(object);
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Failed to write JSON to file '{}'.", filePath);
        return false;
    }
    // Putting a new file in the old one's place needs the right to delete it, which a user may lack
    // where the file was only made writable for them: such a file is written in place.
    if (!file_system::mayReplaceFile(filePath)) {
        logging::logDebug("The file '{}' may be written but not replaced; writing it in place.", filePath);
        return writeInPlace(filePath, text);
    }
    // Written whole beside the file and put in its place durably: a crash or a power cut leaves the
    // old preferences or the new ones, and the file keeps its owner and access list.
    return file_system::writeFileDurably(filePath, text);
}

namespace internals {

bool readFileMember(const FileStoragePolicy& policy, const std::string& key, Poco::Dynamic::Var& value)
{
    const std::string path = policy.location();
    if (!file_system::fileExists(path)) {
        return false;
    }
    Poco::JSON::Object::Ptr object;
    if (!json::Serializer::parseFile(object, path) || object.isNull() || !object->has(key)) {
        return false;
    }
    value = object->get(key);
    return true;
}

void writeFileMember(FileStoragePolicy& policy, const std::string& key, const Poco::Dynamic::Var& value,
                     const std::string& valueText)
{
    const std::string path = policy.location();
    if (!file_system::fileExists(path)) {
        logging::logDebug("Creating configuration file '{}', because it doesn't exists.", path);
        policy.prepare();
    }
    Poco::JSON::Object::Ptr object;
    if (!json::Serializer::parseFile(object, path) || object.isNull()) {
        logging::logError("Falling back to default content of the file '{}', because we cannot handle what's in "
                          "there.",
                          path);
        keepUnreadableCopy(path);
        policy.prepare();
        if (!json::Serializer::parseFile(object, path) || object.isNull()) {
            throw error_handling::TracedError("Unable to read from file '" + path + "' even after it was recreated");
        }
    }
    object->set(key, value);
    if (!replaceJsonFile(path, object)) {
        throw error_handling::TracedError("Failed to write preference '" + key + "' with value '" + valueText + "'.");
    }
}

void removeFileMember(const FileStoragePolicy& policy, const std::string& key)
{
    const std::string path = policy.location();
    Poco::JSON::Object::Ptr object;
    if (!json::Serializer::parseFile(object, path) || object.isNull()) {
        throw error_handling::TracedError("Failed to read from the preference file.");
    }
    if (!object->has(key)) {
        throw error_handling::TracedError("The preference '" + key + "' does not exist, unable to remove.");
    }
    object->remove(key);
    if (!replaceJsonFile(path, object)) {
        throw error_handling::TracedError("Failed to remove preference '" + key + "' from the preference file.");
    }
}

} // namespace internals

} // namespace holvex::preferences
