#pragma once
// What the desktop client records about its last self-update of each component, in the
// machine-wide selfupdate.json: the mounted build's channel and version, the files it installed and
// the symbolic links it created. Each component's members are named after it with the suffixes
// "Channel", "Version", "Files" and "Symlinks"; writing one component's member keeps every other
// member of a readable file. A file that cannot be read is left as it is and the write is given up
// after a warning; one that holds no document is started afresh.

#include "platform/RegistryPreferences.h"

#include <map>
#include <string>
#include <vector>

namespace holvex::preferences {

struct SelfUpdateMountpointSetting {
    std::string channel;
    std::string version;
};

/// The file paths a build installed, in order.
struct UpdateFiles {
    std::vector<std::string> files;
};

/// Link path to target path.
struct UpdateSymlinks {
    std::map<std::string, std::string> links;
};

/// Reads and writes go to selfupdate.json; `location` names the registry key where older clients
/// kept this state, which only `remove` uses.
class SelfUpdateStoragePolicy : public StoragePolicy {
public:
    std::string location() const override;
};

/// The machine-wide client data folder joined with "selfupdate.json", computed at every call.
std::string selfUpdateFilePath();

// Readers answer whether a value was found (a missing or unreadable file finds nothing, but one
// with a whole write-in-place copy beside it gives the copy's values); writers log their failures
// and never throw.

/// Does not catch: a member that is not a string throws Poco's bad-cast exception.
bool readMountpointSetting(const std::string& component, SelfUpdateMountpointSetting& value);
void writeMountpointSetting(const std::string& component, const SelfUpdateMountpointSetting& value);
/// Elements that are not strings are taken as their text; a null element fails the read.
bool readUpdateFiles(const std::string& component, UpdateFiles& value);
void writeUpdateFiles(const std::string& component, const UpdateFiles& value);
/// Members with an empty name or value are skipped.
bool readUpdateSymlinks(const std::string& component, UpdateSymlinks& value);
void writeUpdateSymlinks(const std::string& component, const UpdateSymlinks& value);

// The stores' operations (PreferenceImpl over SelfUpdateStoragePolicy); reads log what they did not
// find and the errors they met, and answer false for both.
void writeStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key,
                      const SelfUpdateMountpointSetting& value);
void writeStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key, const UpdateFiles& value);
void writeStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key, const UpdateSymlinks& value);
bool readStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key, SelfUpdateMountpointSetting& value);
bool readStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key, UpdateFiles& value);
bool readStoredValue(const SelfUpdateStoragePolicy& policy, const std::string& key, UpdateSymlinks& value);

} // namespace holvex::preferences
