#include "platform/PreferenceFiles.h"

#include "foundation/AccessControl.h"
#include "foundation/FileOperations.h"
#include "foundation/InteractiveUser.h"
#include "foundation/JsonSerializer.h"
#include "foundation/KnownFolders.h"
#include "foundation/Path.h"
#include "logging/LogTemplate.h"
#include "oslayer/AccessLists.h"
#include "oslayer/FileCreation.h"

#include <Poco/Process.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace holvex::preferences {

namespace {

/// Whether the list holds an entry that was set on the file itself (not inherited from its folder).
bool hasExplicitEntries(const void* acl)
{
    std::vector<oslayer::AccessEntry> entries;
    if (!oslayer::readAccessList(acl, entries)) {
        return false;
    }
    for (const auto& entry : entries) {
        if ((entry.flags & oslayer::INHERITED_ACE) == 0) {
            return true;
        }
    }
    return false;
}

/// Whether the descriptor's access list is protected from its folder's entries: SE_DACL_PROTECTED in
/// the control word (bytes 2 and 3, little-endian) of the self-relative descriptor.
bool isListProtected(const void* descriptor)
{
    constexpr std::uint16_t daclProtected = 0x1000;
    const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    const auto control = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    return (control & daclProtected) != 0;
}

/// Whether the file already has the owner.
bool isOwnedBy(const std::string& path, const void* owner)
{
    oslayer::PSID current = nullptr;
    oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
    const oslayer::ErrorCode error = oslayer::getNamedSecurityInfo(
        path, oslayer::SE_FILE_OBJECT, oslayer::OWNER_SECURITY_INFORMATION, &current, nullptr, nullptr, nullptr,
        &descriptor);
    const operating_system::UniqueLocalMemory holder(descriptor);
    return error == 0 && current != nullptr && oslayer::equalSid(current, owner);
}

/// Gives the replacement the owner, group and access list of the file it replaces, as replacing a
/// file in place keeps them: the owner always, the list when it was set on the file itself (explicit
/// entries, or protected from its folder's). Failures are logged: the content matters more than
/// keeping the rights.
void carrySecurityOver(const std::string& from, const std::string& to)
{
    constexpr std::uint32_t ownership = oslayer::OWNER_SECURITY_INFORMATION | oslayer::GROUP_SECURITY_INFORMATION;
    oslayer::PSID owner = nullptr;
    oslayer::PSID group = nullptr;
    oslayer::PACL dacl = nullptr;
    oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
    const oslayer::ErrorCode readError =
        oslayer::getNamedSecurityInfo(from, oslayer::SE_FILE_OBJECT, ownership | oslayer::DACL_SECURITY_INFORMATION,
                                      &owner, &group, &dacl, nullptr, &descriptor);
    const operating_system::UniqueLocalMemory holder(descriptor);
    if (readError != 0) {
        logging::logWarning("Could not read the access rights of '{}', error code {}.", from, readError);
        return;
    }
    if (descriptor == nullptr || dacl == nullptr || owner == nullptr) {
        // A volume without access lists: there is nothing to keep.
        return;
    }
    const bool isProtected = isListProtected(descriptor);
    const bool keepList = isProtected || hasExplicitEntries(dacl);
    if (!keepList && isOwnedBy(to, owner)) {
        return;
    }
    std::uint32_t parts = ownership;
    auto flags = file_system::SecurityFlag::SetOwner;
    if (keepList) {
        parts |= oslayer::DACL_SECURITY_INFORMATION;
        flags = flags | file_system::SecurityFlag::SetDacl;
        if (isProtected) {
            parts |= oslayer::PROTECTED_DACL_SECURITY_INFORMATION;
            flags = flags | file_system::SecurityFlag::ProtectDacl;
        }
    }
    if (oslayer::setNamedSecurityInfo(to, oslayer::SE_FILE_OBJECT, parts, owner, group, dacl, nullptr) == 0) {
        return;
    }
    // Giving the file another owner than this process's user needs the restore privilege.
    try {
        file_system::adjustProcessTokenAndSetNewDacl(to, nullptr, dacl, flags, owner);
    } catch (const std::exception& error) {
        if (!keepList) {
            logging::logWarning("Could not keep the owner of '{}' when rewriting it. {}", from, error.what());
            return;
        }
        // The access list alone still keeps what others may do with the file.
        const oslayer::ErrorCode listError = oslayer::setNamedSecurityInfo(
            to, oslayer::SE_FILE_OBJECT, parts & ~ownership, nullptr, nullptr, dacl, nullptr);
        logging::logWarning("Could not keep the owner of '{}' when rewriting it{}. {}", from,
                            listError == 0 ? "" : fmt::format(", nor its access list (error code {})", listError),
                            error.what());
    }
}

std::string temporaryPathFor(const std::string& filePath)
{
    static std::atomic<unsigned> counter{0};
    return fmt::format("{}.{}-{}.tmp", filePath, Poco::Process::id(), counter.fetch_add(1));
}

/// Keeps a copy of an unreadable file before it is replaced, so what another program wrote there
/// is not lost.
void keepUnreadableCopy(const std::string& filePath)
{
    const std::string copyPath = filePath + unreadableCopySuffix;
    std::error_code error;
    std::filesystem::copy_file(filePath, copyPath, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        logging::logWarning("Could not keep a copy of the unreadable file '{}': {}", filePath, error.message());
    } else {
        logging::logInformation("Kept a copy of the unreadable file '{}' as '{}'.", filePath, copyPath);
    }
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
    const std::string temporaryPath = temporaryPathFor(filePath);
    if (!json::Serializer::Serialize(temporaryPath, object, false)) {
        std::error_code ignored;
        std::filesystem::remove(temporaryPath, ignored);
        return false;
    }
    if (file_system::fileExists(filePath)) {
        carrySecurityOver(filePath, temporaryPath);
    }
    std::error_code error;
    std::filesystem::rename(temporaryPath, filePath, error);
    if (error) {
        logging::logError("Failed to replace the file '{}' by '{}': {}", filePath, temporaryPath, error.message());
        std::error_code ignored;
        std::filesystem::remove(temporaryPath, ignored);
        return false;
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
