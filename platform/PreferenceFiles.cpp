#include "platform/PreferenceFiles.h"

#include "foundation/windows/AccessControl.h"
#include "foundation/windows/FileAttributes.h"
#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/json/JsonSerializer.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileCreation.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <thread>

namespace holvex::preferences {

namespace {

/// Keeps a copy of an unreadable file before it is replaced, so what another program wrote there
/// is not lost. Read by the reader that refuses a pipe or device in the file's place. False after a
/// logged warning: the file must then stay as it is.
bool keepUnreadableCopy(const std::string& filePath)
{
    const std::string copyPath = filePath + unreadableCopySuffix;
    const fundamentals::Optional<std::string> bytes = file_system::readFile(filePath);
    if (!bytes.hasValue()) {
        logging::logWarning("Could not keep a copy of the unreadable file '{}': it cannot be read.", filePath);
        return false;
    }
    if (!file_system::writeFileDurably(copyPath, bytes.value())) {
        logging::logWarning("Could not keep a copy of the unreadable file '{}'.", filePath);
        return false;
    }
    logging::logInformation("Kept a copy of the unreadable file '{}' as '{}'.", filePath, copyPath);
    return true;
}

/// How long a write in place waits for another handle of the file (a reader, another writer).
constexpr std::chrono::seconds sharingWait{5};

/// The log text of the last error.
std::string lastErrorText()
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return fmt::format("{} ({})", oslayer::errorMessage(error), error);
}

/// Opens the file for a write in place, held without sharing: the readers of this layer wait for
/// the end (they try a sharing violation again) instead of reading a file half written, and another
/// writer waits its turn, as Windows programs retry a sharing violation, within a bound.
operating_system::UniqueHandle openExclusively(const std::string& filePath)
{
    const auto giveUp = std::chrono::steady_clock::now() + sharingWait;
    for (;;) {
        operating_system::UniqueHandle file(oslayer::createFile(filePath, oslayer::GENERIC_WRITE,
                                                                0, oslayer::OPEN_EXISTING, oslayer::FILE_ATTRIBUTE_NORMAL));
        if (file.isValid() || oslayer::getLastError() != oslayer::ERROR_SHARING_VIOLATION
            || std::chrono::steady_clock::now() >= giveUp) {
            return file;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

/// The file's bytes as file_system::readFile gives them, but a file that another handle holds
/// without sharing (a write in place, flushing to a slow disk) is waited for as long as a writer
/// waits for one, so a reader does not take a busy file for an unreadable one.
fundamentals::Optional<std::string> readBesideWriters(const std::string& filePath)
{
    const auto giveUp = std::chrono::steady_clock::now() + sharingWait;
    for (;;) {
        fundamentals::Optional<std::string> content = file_system::readFile(filePath);
        if (content.hasValue() || oslayer::getLastError() != oslayer::ERROR_SHARING_VIOLATION
            || std::chrono::steady_clock::now() >= giveUp) {
            return content;
        }
    }
}

bool writeAll(oslayer::Handle file, std::string_view bytes)
{
    std::uint32_t written = 0;
    return oslayer::writeFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
}

/// Writes the text whole beside the file, on the disk before it returns true: what a reader takes
/// while the file itself may be cut short by a kill or a power cut. False (logged at debug level)
/// where the folder takes no new file.
bool keepWholeCopy(const std::string& copyPath, const std::string& text)
{
    operating_system::UniqueHandle copy(
        oslayer::createFile(copyPath, oslayer::GENERIC_WRITE, 0, oslayer::CREATE_ALWAYS,
                            oslayer::FILE_ATTRIBUTE_NORMAL | oslayer::FILE_FLAG_WRITE_THROUGH));
    if (!copy.isValid()) {
        logging::logDebug("No copy can be kept as '{}' while the file is written in place: {}", copyPath,
                          lastErrorText());
        return false;
    }
    if (!writeAll(copy.get(), text) || !oslayer::flushFileBuffers(copy.get())) {
        logging::logWarning("Could not keep a copy as '{}' while the file is written in place: {}", copyPath,
                            lastErrorText());
        copy.reset();
        oslayer::deleteFile(copyPath);
        return false;
    }
    return true;
}

/// Puts the text in the place of the open file's content without ever emptying it first, so that
/// up to the one write of the text the file reads as the old document, and after it as the new one
/// (blanks after a document change nothing): a longer text first gets its room as blanks after the
/// old document, so a full disk is found before anything is overwritten; a shorter one is written
/// with blanks up to the old length; then the tail is cut and all is flushed.
bool overwrite(oslayer::Handle file, const std::string& text)
{
    std::int64_t oldSize = 0;
    if (!oslayer::getFileSizeEx(file, &oldSize)) {
        return false;
    }
    const auto newSize = static_cast<std::int64_t>(text.size());
    if (newSize > oldSize) {
        const std::string room(static_cast<std::size_t>(newSize - oldSize), ' ');
        if (!oslayer::setFilePointerEx(file, oldSize, nullptr, oslayer::FILE_BEGIN) || !writeAll(file, room)) {
            const oslayer::ErrorCode error = oslayer::getLastError();
            // Back to the old document alone.
            oslayer::setFilePointerEx(file, oldSize, nullptr, oslayer::FILE_BEGIN);
            oslayer::setEndOfFile(file);
            oslayer::setLastError(error);
            return false;
        }
    }
    std::string padded = text;
    if (oldSize > newSize) {
        padded.append(static_cast<std::size_t>(oldSize - newSize), ' ');
    }
    return oslayer::setFilePointerEx(file, 0, nullptr, oslayer::FILE_BEGIN) && writeAll(file, padded)
           && oslayer::setFilePointerEx(file, newSize, nullptr, oslayer::FILE_BEGIN) && oslayer::setEndOfFile(file)
           && oslayer::flushFileBuffers(file);
}

/// Writes the text over the file's content in place and flushes it to the disk: for a file the
/// caller may write but not replace. Where the folder takes a new file, a whole copy of the text
/// stands beside it until the file itself is whole on the disk. False after a logged error.
bool writeInPlace(const std::string& filePath, const std::string& text)
{
    const operating_system::UniqueHandle file = openExclusively(filePath);
    if (!file.isValid()) {
        logging::logError("Failed to write JSON to file '{}': {}", filePath, lastErrorText());
        return false;
    }
    const std::string copyPath = filePath + inPlaceCopySuffix;
    const bool copied = keepWholeCopy(copyPath, text);
    if (!overwrite(file.get(), text)) {
        logging::logError("Failed to write JSON to file '{}': {}", filePath, lastErrorText());
        return false;
    }
    if (copied && !oslayer::deleteFile(copyPath)) {
        logging::logDebug("The copy '{}' stays: {}", copyPath, lastErrorText());
    }
    return true;
}

/// Clears the hidden attribute that keeps Windows from replacing the file, as the serializer does
/// before it writes one, so that the file is replaced durably like any other (the serializer writes
/// it in place: a failed write would leave it empty). Whether it may be replaced now.
bool unhiddenForReplace(const std::string& filePath)
{
    if (!file_system::isHidden(filePath)) {
        return false;
    }
    logging::logInformation("The JSON file '{}' is hidden, will attempt to unhide it and retry writing.", filePath);
    try {
        file_system::setHidden(filePath, false);
    } catch (const std::exception&) {
        return false;
    }
    return oslayer::checkCreateAlways(filePath) == oslayer::ERROR_SUCCESS;
}

} // namespace

JsonFileRead parseJsonFile(Poco::JSON::Object::Ptr& object, const std::string& filePath)
{
    const fundamentals::Optional<std::string> content = readBesideWriters(filePath);
    const bool empty = content.hasValue() && content.value().empty();
    if (content.hasValue() && !empty && json::Serializer::parseFileContent(object, filePath, content)
        && !object.isNull()) {
        return JsonFileRead::parsed;
    }
    // Empty or unreadable: a write in place that a kill or a power cut cut short leaves its whole
    // copy beside the file.
    const std::string copyPath = filePath + inPlaceCopySuffix;
    const fundamentals::Optional<std::string> copy = readBesideWriters(copyPath);
    Poco::JSON::Object::Ptr fromCopy;
    if (copy.hasValue() && !copy.value().empty() && json::Serializer::parseFileContent(fromCopy, copyPath, copy)
        && !fromCopy.isNull()) {
        logging::logWarning("The file '{}' is empty or unreadable; its copy '{}' is read instead.", filePath,
                            copyPath);
        object = fromCopy;
        return content.hasValue() ? JsonFileRead::parsed : JsonFileRead::copyOfUnread;
    }
    if (empty) {
        object = new Poco::JSON::Object;
        return JsonFileRead::parsed;
    }
    if (!content.hasValue()) {
        // Logs that the file could not be read; a parse failure was logged above.
        json::Serializer::parseFileContent(object, filePath, content);
        return JsonFileRead::notRead;
    }
    return JsonFileRead::notADocument;
}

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
    // A file that Windows refuses to replace (read-only, system) goes through the serializer, which
    // reports the refusal.
    if (oslayer::checkCreateAlways(filePath) != oslayer::ERROR_SUCCESS && !unhiddenForReplace(filePath)) {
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
    if (!file_system::writeFileDurably(filePath, text)) {
        return false;
    }
    // The copy of a write in place cut short describes an older document than the one now on the
    // disk: left there, a later empty or damaged file would be read from it, bringing back
    // values written over or removed since.
    const std::string copyPath = filePath + inPlaceCopySuffix;
    if (!oslayer::deleteFile(copyPath) && oslayer::getLastError() != oslayer::ERROR_FILE_NOT_FOUND) {
        logging::logWarning("The outdated copy '{}' stays: {}", copyPath, lastErrorText());
    }
    return true;
}

namespace internals {

bool readFileMember(const FileStoragePolicy& policy, const std::string& key, Poco::Dynamic::Var& value)
{
    const std::string path = policy.location();
    if (!file_system::fileExists(path)) {
        return false;
    }
    Poco::JSON::Object::Ptr object;
    const JsonFileRead read = parseJsonFile(object, path);
    if ((read != JsonFileRead::parsed && read != JsonFileRead::copyOfUnread) || !object->has(key)) {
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
    const JsonFileRead read = parseJsonFile(object, path);
    if (read == JsonFileRead::notRead || read == JsonFileRead::copyOfUnread) {
        // What it holds is unknown: recreating it would drop every other member.
        throw error_handling::TracedError("Failed to write preference '" + key + "' with value '" + valueText
                                          + "': the file cannot be read, so it is left as it is.");
    }
    if (read == JsonFileRead::notADocument) {
        logging::logError("Falling back to default content of the file '{}', because we cannot handle what's in "
                          "there.",
                          path);
        if (!keepUnreadableCopy(path)) {
            // Replaced without its copy, what it held would be lost.
            throw error_handling::TracedError("Failed to write preference '" + key + "' with value '" + valueText
                                              + "': no copy of the file can be kept, so it is left as it is.");
        }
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
    if (parseJsonFile(object, path) != JsonFileRead::parsed) {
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
