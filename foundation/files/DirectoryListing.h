#pragma once
// Listing folders and finding files by name patterns ("*" and "?", compared without regard to
// case), in a folder, in its whole tree, or breadth-first until a level holds a match.
//
// Returned paths are the folder text with forward slashes, a slash and the entry name (deeper
// entries carry their intermediate folders the same way). A folder that does not exist gives an
// empty list.

#include "foundation/Optional.h"

#include <QDir>

#include <cstdint>
#include <string>
#include <vector>

namespace holvex::file_system {

enum class FileSearchMode : std::uint32_t {
    /// Files directly in the folder.
    TopLevelOnly = 0,
    /// Files anywhere below the folder, following symbolic links.
    Recursive = 1,
    /// Files directly in the folder; when there are none, the breadth-first search below it.
    BreadthFirst = 2,
};

/// The matching entries directly in the folder.
std::vector<std::string> listEntries(const std::string& directory, const std::vector<std::string>& patterns,
                                     QDir::Filters filters);

/// The folder's sub-folders, hidden ones left out.
std::vector<std::string> listSubdirectories(const std::string& directory);

/// The matching files (hidden ones included); a limit of 0 means no limit.
std::vector<std::string> findFiles(const std::string& directory, const std::vector<std::string>& patterns,
                                   FileSearchMode mode, std::uint16_t limit);
std::vector<std::string> findFiles(const std::string& directory, const std::string& pattern);

/// The first matching file anywhere below the folder.
fundamentals::Optional<std::string> findFirstFile(const std::string& directory, const std::string& pattern);

/// The results so far followed by the matches found level by level: each folder is searched on
/// its own, and only the sub-folders of a folder without a match are searched further, so nothing
/// below a folder with a match is entered. A folder reached twice through links is searched once;
/// a link to the root folder is not followed.
std::vector<std::string> findFilesBreadthFirst(const std::string& directory, const std::vector<std::string>& patterns,
                                               std::uint16_t limit, std::vector<std::string> results);

} // namespace holvex::file_system
