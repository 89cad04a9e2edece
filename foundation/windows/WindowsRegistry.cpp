/*
 * Answers registry reads by joining the root path, the open groups and the requested key into one
 * full path, then splitting off the last part as the value name. WindowsRegistry keeps no key open
 * between calls: its groups are only a list of names, and each read resolves its path afresh.
 * Errors surface through status() rather than exceptions. The free functions below either build on
 * this class or, where a value name itself contains backslashes, read through RegistryKey.
 */
#include "foundation/windows/WindowsRegistry.h"

#include "logging/LogTemplate.h"
#include "oslayer/registry/RegistryKey.h"

#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <exception>

namespace holvex::operating_system {

namespace {

const char* const machineLayersKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const char* const userLayersKey =
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const char* const clientKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient";
const char* const clientPathsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient\\paths";

std::string toBackslashes(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A DWORD keeps its 32 bits but turns signed, so 4294967295 reads as -1. Types without a case of
// their own come back as raw bytes.
QVariant toVariant(const oslayer::RegistryValue& value)
{
    switch (value.type) {
    case oslayer::RegistryValueType::String:
    case oslayer::RegistryValueType::ExpandString: return QString::fromStdString(value.text);
    case oslayer::RegistryValueType::DWord: return static_cast<int>(static_cast<std::uint32_t>(value.number));
    case oslayer::RegistryValueType::QWord: return static_cast<qint64>(value.number);
    default:
        return QByteArray(reinterpret_cast<const char*>(value.bytes.data()), static_cast<int>(value.bytes.size()));
    }
}

/// Splits "a\b\value" into the key part and the value name.
void splitKey(const std::string& path, std::string& key, std::string& name)
{
    // The path must contain a backslash; without one, both key and name would be the whole text.
    // Callers meet this by appending a non-empty key to the root.
    const std::size_t last = path.rfind('\\');
    key = path.substr(0, last);
    name = path.substr(last + 1);
}

/// Reads the value that a full path ("a\b\value") names.
oslayer::ErrorCode queryValue(const std::string& valuePath, oslayer::RegistryValue& found)
{
    std::string keyPath;
    std::string name;
    splitKey(valuePath, keyPath, name);
    // The parsed path is dereferenced unchecked, so callers must have tested validRoot_ first. The
    // key part still begins with the root that the constructor parsed.
    return oslayer::registryQueryValue(*oslayer::parseRegistryPath(keyPath), name, found);
}

} // namespace

// Only checks the form of the path; a key that does not exist shows up in the later reads. A bad
// root's AccessError stays for good, because noteError keeps the first error.
WindowsRegistry::WindowsRegistry(const QString& keyPath) : root_(toBackslashes(keyPath.toStdString()))
{
    validRoot_ = oslayer::parseRegistryPath(root_).has_value();
    if (!validRoot_) {
        status_ = QSettings::AccessError;
    }
}

void WindowsRegistry::beginGroup(const QString& group)
{
    // Whether the subkey exists is not checked. An empty name is stored as well, although
    // groupPath skips it, so that each endGroup still matches its beginGroup.
    groups_.append(group);
}

void WindowsRegistry::endGroup()
{
    // A surplus endGroup does nothing, and the root itself cannot be left.
    if (!groups_.isEmpty()) {
        groups_.removeLast();
    }
}

// With the root "HKEY_LOCAL_MACHINE\SOFTWARE", the open group "A" and "paths/client", this gives
// "HKEY_LOCAL_MACHINE\SOFTWARE\A\paths\client". An empty relative path gives the current group
// itself.
std::string WindowsRegistry::groupPath(const QString& relative) const
{
    std::string path = root_;
    for (const QString& group : groups_) {
        if (!group.isEmpty()) {
            path += '\\' + toBackslashes(group.toStdString());
        }
    }
    const std::string tail = toBackslashes(relative.toStdString());
    if (!tail.empty()) {
        path += '\\' + tail;
    }
    return path;
}

void WindowsRegistry::noteError(unsigned long error) const
{
    // The first error sticks. Codes other than the two below, such as that of a missing value,
    // leave the status alone, so probing with contains does not spoil it.
    if (status_ != QSettings::NoError) {
        return;
    }
    if (error == oslayer::ERROR_ACCESS_DENIED) {
        status_ = QSettings::AccessError;
    } else if (error == oslayer::ERROR_BADDB) {
        status_ = QSettings::FormatError;
    }
}

QStringList WindowsRegistry::childGroups() const
{
    QStringList result;
    if (!validRoot_) {
        return result;
    }
    // Parsing cannot come before the validRoot_ check above, since the result is dereferenced
    // directly.
    const auto path = oslayer::parseRegistryPath(groupPath(QString()));
    std::vector<std::string> names;
    const auto error = oslayer::registryEnumSubKeys(*path, names);
    noteError(error);
    for (const auto& name : names) {
        result.append(QString::fromStdString(name));
    }
    return result;
}

bool WindowsRegistry::contains(const QString& key) const
{
    // An empty key names no value (splitting it would name the group itself as a value).
    if (!validRoot_ || key.isEmpty()) {
        return false;
    }
    // The value is read in full just to test for it, so one that exists but cannot be read counts
    // as absent.
    oslayer::RegistryValue found;
    const auto error = queryValue(groupPath(key), found);
    noteError(error);
    return error == oslayer::ERROR_SUCCESS;
}

QVariant WindowsRegistry::value(const QString& key, const QVariant& defaultValue) const
{
    if (key.isEmpty()) {
        return QVariant(); // as Qt's settings answer an empty key
    }
    if (!validRoot_) {
        return defaultValue;
    }
    oslayer::RegistryValue found;
    const auto error = queryValue(groupPath(key), found);
    noteError(error);
    // Missing and refused values both give the default; only status() can tell them apart.
    return error == oslayer::ERROR_SUCCESS ? toVariant(found) : defaultValue;
}

QSettings::Status WindowsRegistry::status() const
{
    return status_;
}

bool readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& value)
{
    try {
        oslayer::RegistryKey key(keyPath, true);
        // When the key or value is missing, the caller's string stays untouched; an existing empty
        // value overwrites it and still answers false.
        if (key.exists() && key.exists(valueName)) {
            value = key.getString(valueName);
            return !value.empty();
        }
    } catch (...) {
    }
    return false;
}

std::vector<std::string> splitCompatibilityFlags(const std::string& value)
{
    std::vector<std::string> flags;
    const Poco::StringTokenizer tokens(value, " ", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    // Each token is copied because the "~" characters are erased in place.
    for (std::string token : tokens) {
        token.erase(std::remove(token.begin(), token.end(), '~'), token.end());
        // The tokenizer has dropped empty words already, but a lone "~" becomes empty only after
        // the erase.
        if (!token.empty()) {
            flags.push_back(std::move(token));
        }
    }
    return flags;
}

bool hasCompatibilityFlag(const std::string& programPath, const std::string& flag)
{
    try {
        for (const char* layersKey : {machineLayersKey, userLayersKey}) {
            std::string value;
            // The program path is passed as a value name of its own. Through WindowsRegistry its
            // backslashes would be taken for subkeys and its last part for the name.
            if (readRegistryString(layersKey, programPath, value)) {
                const auto flags = splitCompatibilityFlags(value);
                // A machine-wide entry without the flag does not settle the answer; the loop goes
                // on to the user's layers.
                if (std::find(flags.begin(), flags.end(), flag) != flags.end()) {
                    return true;
                }
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

fundamentals::Optional<file_system::Path> holvexClientExecutablePath()
{
    // A missing value becomes an empty string, so one check covers both cases. If the name and the
    // folder are both missing, only the name is logged.
    const QString executable = WindowsRegistry(clientKey).value("clientExecutable", QString()).toString();
    if (executable.isEmpty()) {
        logging::logError("Failed to get QUV Holvex executable name.");
        return {};
    }
    const QString folder = WindowsRegistry(clientPathsKey).value("client", QString()).toString();
    if (folder.isEmpty()) {
        logging::logError("Failed to get QUV Holvex directory.");
        return {};
    }
    // The parts are only joined; whether the file exists is left to the caller.
    return file_system::Path(folder.toStdString()) / executable.toStdString();
}

} // namespace holvex::operating_system
