/*
 * Moves preference values between memory and the registry key that a storage policy names.
 * Strings, numbers and the start-up command are values directly under that key, while a list is a
 * subkey whose value names are its items. Writes run inside writeLogged and most reads inside
 * readLogged, which turn Poco exceptions into log lines. The two per-user policies build their
 * location through userKeyPath and keep it in the policy object.
 */
#include "platform/RegistryPreferences.h"

#include "foundation/windows/InteractiveUser.h"
#include "logging/LogTemplate.h"
#include "oslayer/registry/RegistryKey.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

namespace holvex::preferences {

namespace {

constexpr const char* legacyUserSettingsSuffix = "\\SOFTWARE\\QuvCorp\\Holvex\\settings";
constexpr const char* runKeySuffix = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

/// The interactive user's key path with the suffix, remembered once it could be built.
std::string userKeyPath(std::string& cached, const char* suffix)
{
    // An empty string means "not built yet", so a failed lookup is tried again at the next call,
    // while a built path is reused without asking for the user again.
    if (cached.empty()) {
        std::string root;
        if (operating_system::currentUserRegistryRoot(root) && !root.empty()) {
            cached = root + suffix;
        }
    }
    return cached;
}

// A location ending in "\settings" and the key "folders" give a path ending in
// "\settings\folders", used by both the list write and the list read.
std::string subkeyPath(const StoragePolicy& policy, const std::string& key)
{
    return policy.location() + "\\" + key;
}

// Runs a write and logs a Poco exception instead of passing it on. The caller gets no answer, so a
// failed write shows only in the log; exceptions of other types still pass through.
template <typename Write>
void writeLogged(const std::string& key, Write&& write)
{
    try {
        write();
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Could not write preference for key= {}", key);
    }
}

/// Runs a read that answers whether it found something; logs when it did not or failed.
template <typename Read>
bool readLogged(const std::string& key, Read&& read)
{
    try {
        if (read()) {
            return true;
        }
        logValueNotFound(key);
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Unexpected error while reading the preference value of the key '{}'.", key);
    }
    return false;
}

} // namespace

std::string legacy::UserStoragePolicy::location() const
{
    return userKeyPath(cached_, legacyUserSettingsSuffix);
}

std::string legacy::AppStoragePolicy::location() const
{
    return fmt::format("{}\\settings", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient");
}

std::string StartupStoragePolicy::location() const
{
    return userKeyPath(cached_, runKeySuffix);
}

void logValueNotFound(const std::string& key)
{
    logging::logInformation("Did not find a value under the preference key '{}' while reading.", key);
}

void logUnexpectedReadError(const std::exception& exception, const std::string& key)
{
    if (const auto* pocoException = dynamic_cast<const Poco::Exception*>(&exception)) {
        logging::logError(*pocoException, "Unexpected error while reading the preference value of the key '{}'.", key);
    } else {
        logging::logError("Unexpected error while reading the preference value of the key '{}'. {}", key,
                          logging::outsideText(exception.what()));
    }
}

void writeStoredValue(const StoragePolicy& policy, const std::string& key, const std::string& value)
{
    writeLogged(key, [&] { oslayer::RegistryKey(policy.location(), false).setString(key, value); });
}

void writeStoredValue(const StoragePolicy& policy, const std::string& key, unsigned value)
{
    // A DWORD holds the number's 32 bits as they are.
    writeLogged(key, [&] { oslayer::RegistryKey(policy.location(), false).setInt(key, static_cast<int>(value)); });
}

void writeStoredValue(const StoragePolicy& policy, const std::string& key, const std::vector<std::string>& value)
{
    writeLogged(key, [&] {
        oslayer::RegistryKey subkey(subkeyPath(policy, key), false);
        // The names are collected before the first deletion, so that the walk over the values is
        // not disturbed by their removal. Without the deletions, items dropped from the list would
        // stay in the registry and be read back.
        oslayer::RegistryKey::Values names;
        subkey.values(names);
        for (const auto& name : names) {
            subkey.deleteValue(name);
        }
        // The item is the value's name and its data stays empty. Registry value names are unique
        // regardless of case, so "a", "b" and "A" leave two values, and a duplicate adds nothing.
        for (const auto& item : value) {
            subkey.setString(item, "");
        }
    });
}

void writeStoredValue(const StoragePolicy& policy, const std::string& key, const RunAtStartup& value)
{
    // The command is stored whatever `enabled` says. The read derives `enabled` from the text, so
    // an empty command is what reads back as disabled.
    writeLogged(key, [&] { oslayer::RegistryKey(policy.location(), false).setString(key, value.command); });
}

bool readStoredValue(const StoragePolicy& policy, const std::string& key, std::string& value)
{
    return readLogged(key, [&] {
        oslayer::RegistryKey registryKey(policy.location(), true);
        // Asked first so that a missing value ends in readLogged's "not found" line rather than as
        // an error; the caller's value then stays as it was.
        if (!registryKey.exists(key)) {
            return false;
        }
        value = registryKey.getString(key);
        return true;
    });
}

bool readStoredValue(const StoragePolicy& policy, const std::string& key, unsigned& value)
{
    return readLogged(key, [&] {
        oslayer::RegistryKey registryKey(policy.location(), true);
        if (!registryKey.exists(key)) {
            return false;
        }
        // Undoes the cast made by the write: 4294967295 was handed over as -1 and becomes
        // 4294967295 again.
        value = static_cast<unsigned>(registryKey.getInt(key));
        return true;
    });
}

bool readStoredValue(const StoragePolicy& policy, const std::string& key, std::vector<std::string>& value)
{
    return readLogged(key, [&] {
        oslayer::RegistryKey subkey(subkeyPath(policy, key), true);
        // Only a missing subkey counts as not found; one that exists without values reads as an
        // empty list and answers true.
        if (!subkey.exists()) {
            return false;
        }
        oslayer::RegistryKey::Values names;
        subkey.values(names);
        value = names;
        return true;
    });
}

bool readStoredValue(const StoragePolicy& policy, const std::string& key, RunAtStartup& value)
{
    // A missing entry is a valid answer here, so readLogged, which would log it and answer false,
    // is not used. False comes only from a Poco exception.
    try {
        oslayer::RegistryKey runKey(policy.location(), true);
        if (runKey.exists(key)) {
            value.command = runKey.getString(key);
            value.enabled = !value.command.empty();
        } else {
            // Both fields are reset, so nothing the caller's object held before is taken for a
            // stored entry.
            value.command.clear();
            value.enabled = false;
        }
        return true;
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Unexpected error while reading the preference value of the key '{}'.", key);
        return false;
    }
}

void removeRegistryValue(const std::string& keyPath, const std::string& valueName)
{
    try {
        oslayer::RegistryKey registryKey(keyPath, false);
        if (registryKey.exists()) {
            registryKey.deleteValue(valueName);
        }
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Could not remove preference for key= {}", valueName);
    }
}

} // namespace holvex::preferences
