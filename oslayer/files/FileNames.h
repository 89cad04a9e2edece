#pragma once
// File names as Windows compares them: without regard to letter case. Every file call of the layer
// finds the entry a path names this way. And the names Windows cannot give a file or folder at all,
// and the folder for temporary files.

#include <string>

namespace oslayer {

/// The entry the path names on this host, found without regard to letter case as Windows finds
/// it: the path itself when it exists, else, folder by folder, each existing entry whose name
/// matches the path's when compared without case (the first in byte order when several do), and
/// from the first that matches none on, the rest of the path as given. So a new file's name keeps
/// its case, in the folder that exists under another.
std::string existingCaseOf(const std::string& path);

/// Whether Windows can hold the name (one segment of a path) as the name of a file or folder. It
/// cannot when the name is a device's: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 (and COM or
/// LPT followed by a superscript one, two or three), CONIN$ and CONOUT$, in any letter case, alone
/// or before an extension or blanks ("aux.txt", "NUL .log" name the device); nor when it ends in a
/// dot or a blank (Windows drops them, so "a." names "a"), or holds one of < > : " / \ | ? * or a
/// control character. Empty, "." and ".." name no file either.
bool isValidFileName(const std::string& name);

/// GetTempPathW: the folder for temporary files as the process's environment names it, links on the
/// way kept as they stand, ending in a separator: TMPDIR when it is an absolute path, else "/tmp/".
std::string getTempPath();

} // namespace oslayer
