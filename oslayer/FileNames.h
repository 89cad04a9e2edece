#pragma once
// File names as Windows compares them: without regard to letter case. Every file call of the layer
// finds the entry a path names this way.

#include <string>

namespace oslayer {

/// The entry the path names on this host, found without regard to letter case as Windows finds
/// it: the path itself when it exists, else, folder by folder, each existing entry whose name
/// matches the path's when compared without case (the first in byte order when several do), and
/// from the first that matches none on, the rest of the path as given. So a new file's name keeps
/// its case, in the folder that exists under another.
std::string existingCaseOf(const std::string& path);

} // namespace oslayer
