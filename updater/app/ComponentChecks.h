#pragma once
// Normalising what self-update.ini and the environment say about a component (its installed
// version and its channels), and testing one copy of a file against its expected MD5 digest.

#include <cstdint>
#include <string>

namespace holvex::updater_shared {

inline constexpr const char* fallbackComponentVersion = "0.0.0.0";
inline constexpr const char* defaultChannel = "master";

/// The version's four-part text; a text that is no version gives "0.0.0.0" after a warning.
std::string checkComponentVersion(const std::string& version);

/// The channel unchanged when it is 1 to 64 ASCII letters, digits and '-'; otherwise "master" (a
/// warning names the reason unless the channel was empty).
std::string checkChannel(const std::string& channel);

/// Whether the file at the path has the expected MD5 digest (exact comparison). A missing file, a
/// file that cannot be hashed and a mismatch answer false; a mismatch first increments the counter.
/// With `log` set, each outcome is logged at information level.
bool fileMatchesDigest(const std::string& path, const std::string& expectedDigest, int& failureCount, bool log);

/// Whether a manifest's relative path stays inside the folder it is joined to: not empty, not
/// absolute, without a drive or a ".." segment (either separator counts).
bool isContainedRelativePath(const std::string& path);

} // namespace holvex::updater_shared
