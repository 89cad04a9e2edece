#pragma once
// Testing, creating, writing, deleting and moving files and folders, and free disk space.
//
// Functions that answer a bool or a number log their failures; the others throw FileError,
// DirectoryError or AttributeError (foundation/files/Path.h). Nothing is locked: two threads working on
// the same path race as the file system lets them.
//
// Deletion makes files and folders writable first. A folder tree is removed by moving each entry
// out of it, hidden and under a random name, into the folder that holds the tree, and deleting it
// there; symbolic links inside the tree are removed as links, never followed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::file_system {

/// True when the text, a path or a "file:" URL, names an existing file (not a folder).
bool fileExists(const std::string& path);
/// True when the path names an existing folder.
bool directoryExists(const std::string& path);
/// True when a file, folder or link exists at the path.
bool pathExists(const std::string& path);
/// Whether the error of a failed call on a path (the OS layer's last error) says that nothing
/// stands there (the entry or a folder on its way is missing), rather than that the call could not
/// tell (an input/output or access error), which no caller may take for "nothing there".
bool isMissingEntry(std::uint32_t error) noexcept;
/// True when the path is no existing folder, or an empty one.
bool isDirectoryEmpty(const std::string& path);
/// True when the path exists and is a symbolic link.
bool isSymLink(const std::string& path);

/// Makes sure the folder of the file exists (replacing a file that stands in its place).
bool CreateDirectoryForFile(const std::string& filePath);

/// Creates the folder and the missing folders above it through the OS layer, each named as given;
/// an existing folder is no error. Each folder it makes is appended to `made` (when given), the
/// outermost first, also when a later one fails. False with the layer's last error (nothing logged),
/// also when a file stands in the folder's place.
bool createFolders(const std::string& folder, std::vector<std::string>* made = nullptr);

/// Creates the file empty, with its folders; an existing empty file is left alone, a non-empty
/// one is replaced.
void createEmptyFile(const std::string& filePath);

/// Replaces the file's content with the bytes (creating it when needed), keeping the file itself
/// and its attributes: a hidden file is written and stays hidden; a read-only one is refused. False
/// after a logged failure; the errors of createEmptyFile pass through.
bool WriteToFile(const std::string& filePath, const std::string& content);
bool WriteToFile(const std::string& filePath, std::string_view content);

/// Deletes a file given by an absolute path; a missing file counts as deleted.
void deleteFile(const std::string& path);

/// Deletes a folder given by an absolute path, with its content unless it must be empty; a
/// missing folder counts as deleted, and a link to a folder is removed as a link.
void deleteDirectory(const std::string& path, bool mustBeEmpty);

/// Deletes whatever is at the path; true when nothing is left there.
bool deleteFileOrDirectory(const std::string& path);

/// Moves a file or folder, replacing an existing target; a change of letter case alone goes
/// through a temporary name.
void move(const std::string& source, const std::string& target);

/// Bytes free to the calling user on the volume of the path (or of its nearest existing folder);
/// 0 after a logged failure.
std::uint64_t GetFreeSpace(const std::string& path);

} // namespace holvex::file_system
