#pragma once
// Preferences kept in the registry: the legacy settings of older desktop clients (per user and
// machine-wide) and the user's run-at-start-up entry, through PreferenceImpl, the store of one value
// type under a policy's key.
//
// Reads open keys read-only, so reading never creates a key nor needs write access; writes and
// removals open them writable. No operation throws the registry's errors: each logs them.

#include "platform/PreferenceStore.h"

#include <string>
#include <vector>

namespace holvex::preferences {

/// The run-at-start-up entry: the command line the system starts at sign-in, and whether there is
/// one. Only the command is stored.
struct RunAtStartup {
    bool enabled = false;
    std::string command;
};

namespace legacy {

/// "HKEY_USERS\<interactive user's SID>\SOFTWARE\QuvCorp\Holvex\settings"; empty (not remembered)
/// while the user's SID cannot be found.
class UserStoragePolicy : public StoragePolicy {
public:
    std::string location() const override;

private:
    mutable std::string cached_;
};

/// "HKEY_LOCAL_MACHINE\SOFTWARE\QuvCorp\HolvexClient\settings".
class AppStoragePolicy : public StoragePolicy {
public:
    std::string location() const override;
};

} // namespace legacy

/// "HKEY_USERS\<interactive user's SID>\SOFTWARE\Microsoft\Windows\CurrentVersion\Run"; empty (not
/// remembered) while the user's SID cannot be found.
class StartupStoragePolicy : public StoragePolicy {
public:
    std::string location() const override;

private:
    mutable std::string cached_;
};

// The registry operations behind PreferenceImpl, one overload per stored value type.

/// A string value named by the key.
void writeStoredValue(const StoragePolicy& policy, const std::string& key, const std::string& value);
/// A DWORD value named by the key.
void writeStoredValue(const StoragePolicy& policy, const std::string& key, unsigned value);
/// The subkey named by the key: every value deleted, then one empty string value per list item.
void writeStoredValue(const StoragePolicy& policy, const std::string& key, const std::vector<std::string>& value);
/// The command as the string value named by the key (`enabled` is not stored).
void writeStoredValue(const StoragePolicy& policy, const std::string& key, const RunAtStartup& value);

bool readStoredValue(const StoragePolicy& policy, const std::string& key, std::string& value);
bool readStoredValue(const StoragePolicy& policy, const std::string& key, unsigned& value);
/// The names of the subkey's values, in the registry's order.
bool readStoredValue(const StoragePolicy& policy, const std::string& key, std::vector<std::string>& value);
/// Always true: a missing entry reads as disabled with an empty command.
bool readStoredValue(const StoragePolicy& policy, const std::string& key, RunAtStartup& value);

/// Deletes the value named by the key under the key path, when that key exists.
void removeRegistryValue(const std::string& keyPath, const std::string& valueName);

/// The lines every store logs when a read finds nothing or fails.
void logValueNotFound(const std::string& key);
void logUnexpectedReadError(const std::exception& exception, const std::string& key);

/// A store of values of type T under the policy's key (registry policies above; the self-update
/// policy of platform/SelfUpdatePreferences.h). `remove` always deletes a registry value.
template <typename T, typename Policy>
class PreferenceImpl : public IPreference<T>, public Policy {
public:
    void write(const std::string& key, const T& value) override { writeStoredValue(policy(), key, value); }
    void remove(const std::string& key) override { removeRegistryValue(this->location(), key); }
    bool read(const std::string& key, T& value) override { return readStoredValue(policy(), key, value); }

private:
    const Policy& policy() const noexcept { return *this; }
};

} // namespace holvex::preferences
