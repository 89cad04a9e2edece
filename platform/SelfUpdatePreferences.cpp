/*
 * Keeps the self-update records of all components in one JSON file, as members named by component
 * plus suffix. A writer takes the whole object from selfUpdateObjectForChange, sets its own
 * members and hands the object to replaceJsonFile, so the other components' members travel along.
 * A reader takes the object from readSelfUpdateFile and assigns the caller's value only after the
 * whole record was extracted. The storage overloads at the end connect these functions to
 * PreferenceImpl, with the preference key as the component name.
 */
#include "platform/SelfUpdatePreferences.h"

#include "foundation/files/FileOperations.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"
#include "platform/PreferenceFiles.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <fmt/format.h>

namespace holvex::preferences {

namespace {

/// The file's object, or nothing when it is missing or unreadable.
Poco::JSON::Object::Ptr readSelfUpdateFile(const std::string& path)
{
    Poco::JSON::Object::Ptr object;
    if (!file_system::fileExists(path)) {
        return nullptr;
    }
    const JsonFileRead read = parseJsonFile(object, path);
    // A copy's values are accepted here because reading changes nothing; selfUpdateObjectForChange
    // refuses the same result, since its object is written back.
    return read == JsonFileRead::parsed || read == JsonFileRead::copyOfUnread ? object : nullptr;
}

/// The file's object to change, or a new one when the file is missing or holds no document; throws
/// Poco::IOException when it cannot be read, as writing a new object would drop the other
/// components' records.
Poco::JSON::Object::Ptr selfUpdateObjectForChange(const std::string& path)
{
    Poco::JSON::Object::Ptr object;
    if (!file_system::fileExists(path)) {
        return new Poco::JSON::Object;
    }
    switch (parseJsonFile(object, path)) {
    case JsonFileRead::parsed:
        return object;
    case JsonFileRead::notADocument:
        return new Poco::JSON::Object;
    // Both cases leave the switch for the throw below. The writers catch it before they reach
    // replaceJsonFile, so the file is not touched.
    case JsonFileRead::notRead:
    case JsonFileRead::copyOfUnread:
        break;
    }
    throw Poco::IOException("the file cannot be read, so it is left as it is");
}

// Runs a reader and logs a result of false as "not found". The file and symlink readers catch
// their own extraction errors, so a malformed member there gives their warning and then the "not
// found" line as well. readMountpointSetting lets such errors through to the catch below.
template <typename Read>
bool readStoreLogged(const std::string& key, Read&& read)
{
    try {
        if (read()) {
            return true;
        }
        logValueNotFound(key);
    } catch (const Poco::Exception& exception) {
        logUnexpectedReadError(exception, key);
    }
    return false;
}

} // namespace

std::string SelfUpdateStoragePolicy::location() const
{
    return fmt::format("{}\\autoupdate", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\Holvex");
}

std::string selfUpdateFilePath()
{
    return file_system::appendPath(file_system::machineClientDataFolder(), "selfupdate.json");
}

bool readMountpointSetting(const std::string& component, SelfUpdateMountpointSetting& value)
{
    const Poco::JSON::Object::Ptr object = readSelfUpdateFile(selfUpdateFilePath());
    // Channel and version count only as a pair: for the component "Client", a file with
    // "ClientChannel" but no "ClientVersion" finds nothing.
    if (object.isNull() || !object->has(component + "Channel") || !object->has(component + "Version")) {
        return false;
    }
    // Filled apart from `value`: if the version turns out not to be a string, extract throws after
    // the channel was read, and the caller's setting is still unchanged.
    SelfUpdateMountpointSetting setting;
    setting.channel = object->get(component + "Channel").extract<std::string>();
    setting.version = object->get(component + "Version").extract<std::string>();
    value = setting;
    return true;
}

bool readUpdateFiles(const std::string& component, UpdateFiles& value)
{
    const std::string path = selfUpdateFilePath();
    try {
        const Poco::JSON::Object::Ptr object = readSelfUpdateFile(path);
        if (object.isNull() || !object->has(component + "Files")) {
            return false;
        }
        // A member of another type makes extract throw, which the catch below turns into a warning
        // and false.
        const auto array = object->get(component + "Files").extract<Poco::JSON::Array::Ptr>();
        UpdateFiles files;
        for (const auto& element : *array) {
            // extract takes a string as it is, and convert makes text of other elements: the
            // number 7 becomes "7".
            files.files.push_back(element.isString() ? element.extract<std::string>() : element.convert<std::string>());
        }
        value = files;
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read update information from: '{}'.", path);
        return false;
    }
}

bool readUpdateSymlinks(const std::string& component, UpdateSymlinks& value)
{
    const std::string path = selfUpdateFilePath();
    try {
        const Poco::JSON::Object::Ptr object = readSelfUpdateFile(path);
        if (object.isNull() || !object->has(component + "Symlinks")) {
            return false;
        }
        const auto links = object->get(component + "Symlinks").extract<Poco::JSON::Object::Ptr>();
        UpdateSymlinks symlinks;
        for (const auto& member : *links) {
            // extract is strict, unlike the conversion in readUpdateFiles. A link "a" to "b"
            // beside a "c" with an empty target gives one link, but a "c" whose target is the
            // number 5 fails the whole read, and "a" is not handed over either.
            const std::string target = member.second.extract<std::string>();
            if (!member.first.empty() && !target.empty()) {
                symlinks.links[member.first] = target;
            }
        }
        value = symlinks;
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read update information from: '{}'.", path);
        return false;
    }
}

void writeMountpointSetting(const std::string& component, const SelfUpdateMountpointSetting& value)
{
    const std::string path = selfUpdateFilePath();
    try {
        Poco::JSON::Object::Ptr object = selfUpdateObjectForChange(path);
        // Both members change in memory first and go out in a single replaceJsonFile call, because
        // readMountpointSetting needs the two together.
        object->set(component + "Channel", value.channel);
        object->set(component + "Version", value.version);
        if (replaceJsonFile(path, object)) {
            logging::logInformation("Wrote self-update mountpoint setting '{} / {}' for component {} into {}",
                                    value.channel, value.version, component, path);
        }
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not save update information to: '{}'", path);
    }
}

void writeUpdateFiles(const std::string& component, const UpdateFiles& value)
{
    const std::string path = selfUpdateFilePath();
    try {
        Poco::JSON::Object::Ptr object = selfUpdateObjectForChange(path);
        // A new array takes the place of the component's earlier one, so files absent from `value`
        // drop out of the record. An empty list is stored as an empty array, which reads back as
        // found with no files.
        Poco::JSON::Array::Ptr files(new Poco::JSON::Array);
        for (const auto& file : value.files) {
            files->add(file);
        }
        object->set(component + "Files", files);
        if (replaceJsonFile(path, object)) {
            logging::logInformation("Wrote self-update files for component {} into {}", component, path);
        }
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not save update information to: '{}'", path);
    }
}

void writeUpdateSymlinks(const std::string& component, const UpdateSymlinks& value)
{
    const std::string path = selfUpdateFilePath();
    try {
        Poco::JSON::Object::Ptr object = selfUpdateObjectForChange(path);
        // Built anew like the file list, so earlier links do not linger. Pairs with an empty link
        // or target are written as they are, but readUpdateSymlinks leaves them out.
        Poco::JSON::Object::Ptr links(new Poco::JSON::Object);
        for (const auto& [link, target] : value.links) {
            links->set(link, target);
        }
        object->set(component + "Symlinks", links);
        if (replaceJsonFile(path, object)) {
            logging::logInformation("Wrote self-update symbolic links for component {} into {}", component, path);
        }
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not save update information to: '{}'.", path);
    }
}

// The policy argument is unnamed because it only selects the overload; the path comes from
// selfUpdateFilePath, not from the policy's location.
void writeStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, const SelfUpdateMountpointSetting& value)
{
    writeMountpointSetting(key, value);
}

void writeStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, const UpdateFiles& value)
{
    writeUpdateFiles(key, value);
}

void writeStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, const UpdateSymlinks& value)
{
    writeUpdateSymlinks(key, value);
}

// The lambda passes the caller's `value` straight to the reader, which leaves it alone unless it
// answers true, so a default set beforehand survives a failed read.
bool readStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, SelfUpdateMountpointSetting& value)
{
    return readStoreLogged(key, [&] { return readMountpointSetting(key, value); });
}

bool readStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, UpdateFiles& value)
{
    return readStoreLogged(key, [&] { return readUpdateFiles(key, value); });
}

bool readStoredValue(const SelfUpdateStoragePolicy&, const std::string& key, UpdateSymlinks& value)
{
    return readStoreLogged(key, [&] { return readUpdateSymlinks(key, value); });
}

} // namespace holvex::preferences
