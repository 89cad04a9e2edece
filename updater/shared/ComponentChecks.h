#pragma once
// Normalising what self-update.ini and the environment say about a component (its installed
// version and its channels), and testing one copy of a file against its expected MD5 digest.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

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
/// `unreadable`, when given, tells whether the answer came from a file that is there but could not
/// be hashed. With `log` set, each outcome is logged at information level.
bool fileMatchesDigest(const std::string& path, const std::string& expectedDigest, int& failureCount, bool log,
                       bool* unreadable = nullptr);

/// Whether a manifest's relative path stays inside the folder it is joined to: not empty, not
/// absolute, without a drive or a ".." segment (either separator counts).
bool isContainedRelativePath(const std::string& path);

/// The first segment of a manifest's relative path that Windows cannot give a file or folder (a
/// device's name such as "CON" or "aux.txt", a name ending in a dot or a blank, a character
/// Windows forbids: oslayer/files/FileNames.h), or empty when it can hold every one. Empty and "."
/// segments (repeated separators, "./") are passed over, either separator counting.
std::string nameWindowsCannotHold(const std::string& path);

/// A path in the one spelling every comparison of install paths uses, so that two spellings of one
/// file compare equal: "\\" and "/" alike, repeated and trailing separators folded, "." segments
/// left out, each ".." taking away the segment before it (as text: no link is followed; one at the
/// root of a path that starts with "/" goes, and only such a path is absolute: one that starts
/// with "\\" is the layer's from the working folder), and letter case ignored as the OS layer
/// ignores it in names (each character lower-cased on its own, whatever the locale). A ".." after
/// "/" takes away what the OS layer takes away, the whole name before it, even one that holds a
/// "\\" (a character of a name to the layer): "a\\b/../x" is "x", never "a/x".
std::string comparablePath(const std::string& path);

/// Whether the path lies below the folder, not the folder itself, both in their comparable
/// spelling: a path that leaves the folder once its ".." segments are resolved does not.
bool liesBelow(const std::string& path, const std::string& folder);

/// Why the paths of one component's manifest cannot stand side by side in its folder, or empty:
/// two paths spelt otherwise that name one file (in another letter case, say), a path that another
/// one takes once the updater adds ".old" (the kept copy of a replaced file) or ".part" (a
/// download in progress), or the name of a move journal, compared as Windows compares names ("."
/// segments and repeated separators left out).
std::string manifestPathCollision(const std::vector<std::string>& paths);

/// The first entry on the way from the folder to the file at the relative path (the folders in
/// between, not the file itself) that is a symbolic link or junction, or empty when none is. A
/// missing folder ends the walk: nothing stands there yet to lead elsewhere. `noLinks`, when given,
/// holds the folders (full paths) that one look over many files found to be none already: they are
/// not looked at again, and each folder this walk finds to be none is added.
std::string linkOnTheWay(const std::string& folder, const std::string& relativePath,
                         std::unordered_set<std::string>* noLinks = nullptr);

} // namespace holvex::updater_shared
