#pragma once
// Deleting, after a successful update, the files that the previous version of the components
// installed and the new one no longer lists. A file is deleted only when it is listed as an old
// file (white list), is not listed by any current component and is no uninstaller file of the
// install folder (black list), and lies inside the install folder of one of the components, reached
// through no symbolic link: self-update.ini is only a file on disk, and what it lists is not trusted
// to point anywhere else.

#include "foundation/Optional.h"
#include "updater/app/UpdatableComponent.h"

#include <QSettings>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace orv::updater_components {

/// Whether the path lies inside the folder (not the folder itself), both as written (".." segments
/// resolved as text) and with every symbolic link on the way to the path's parent resolved.
bool liesInsideFolder(const std::string& path, const std::string& folder);

/// A path as a pattern: backslashes doubled and parentheses escaped, nothing else, so "." and the
/// other pattern characters of a path keep their pattern meaning.
std::string escapePathPattern(const std::string& path);

/// A case-insensitive pattern that must match a whole path. A text that is no valid pattern after
/// escaping is compared as it is, ignoring letter case.
class PathPattern {
public:
    PathPattern(const std::string& pattern, const std::string& literal);
    explicit PathPattern(std::regex regex) : regex_(std::move(regex)) {}
    bool matches(const std::string& path) const;

private:
    std::optional<std::regex> regex_;
    std::string literal_;
};

class RedundantFilesRemover {
public:
    using Components = std::vector<std::shared_ptr<holvex::updater_shared::UpdatableComponent>>;

    /// Builds the lists from the settings as they are now (after the new version was recorded):
    /// the black list from every path and link source the components list, plus the uninstaller's
    /// files ("unins", digits, a dot and anything) in the install folder when one is given; the
    /// white list from the old files.
    RedundantFilesRemover(Components components, std::vector<std::string> oldFiles,
                          std::vector<std::string> oldSymlinks,
                          const holvex::fundamentals::Optional<std::string>& installFolder, QSettings& selfUpdateSettings);

    /// Deletes each old file that passes the rules; every failure is logged and the walk goes on.
    /// Old links are never deleted.
    void cleanUp();

private:
    Components components_;
    std::vector<PathPattern> blackList_;
    std::vector<PathPattern> whiteList_;
    std::vector<std::string> oldFiles_;
    std::vector<std::string> oldSymlinks_;
};

} // namespace orv::updater_components
