#pragma once
// Shortcut files (.lnk): a program to start, the command-line text of its arguments and the folder
// to start it in. The shell starts a shortcut's program when the shortcut itself is started.
//
// On this host a shortcut is a small text file of the layer's own:
//
//     ORV-SHORTCUT 1
//     target=/path/of/program
//     arguments=--first "second argument"
//     workingDirectory=/path/of/folder
//
// one line per field after the first, in any order; a value holds no line break. An empty or
// missing working folder means the folder of the start.

#include <string>

namespace oslayer {

struct Shortcut {
    std::string target;
    std::string arguments; ///< a Windows command-line text, split by Windows' rules at the start
    std::string workingDirectory;
};

/// Whether the path names a shortcut: it ends in ".lnk", in any letter case.
bool isShortcutPath(const std::string& path);

/// Writes the shortcut file (replacing one). False with ERROR_INVALID_PARAMETER for a value with a
/// line break or an empty target, or the error of writing.
bool writeShortcut(const std::string& path, const Shortcut& shortcut) noexcept;

/// Reads a shortcut file. False with the error of opening or reading it (ERROR_FILE_NOT_FOUND;
/// ERROR_CANT_ACCESS_FILE at once, never waiting, for a pipe or device at the path), or
/// ERROR_INVALID_DATA for a file that is not a shortcut (or names no target).
bool readShortcut(const std::string& path, Shortcut& shortcut) noexcept;

} // namespace oslayer
