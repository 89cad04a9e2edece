/*
 * Removes leftovers of an earlier installation while protecting what is still in use. The
 * constructor turns the paths recorded for the current components and the uninstaller's files into
 * protecting patterns, and the old files into permitting ones, so the settings must already hold
 * the new version's lists. cleanUp then takes each old file through existence, link, location and
 * pattern tests in that order, and the first one that fails keeps the file. Protection is tested
 * before permission, so a file matching both lists stays.
 */
#include "updater/app/RedundantFilesRemover.h"

#include "foundation/FileOperations.h"
#include "foundation/Path.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "updater/app/SelfUpdateSettings.h"

#include <algorithm>
#include <filesystem>

namespace orv::updater_components {

namespace fs = std::filesystem;

namespace {

PathPattern pathPattern(const std::string& path)
{
    return PathPattern(escapePathPattern(path), path);
}

/// Whether `path` is `folder` itself or lies below it (both already in one form).
bool isWithin(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = path.lexically_relative(folder);
    // Compares whole segments, not text: below C:\App, C:\App\bin\a.dll gives bin\a.dll, while
    // C:\Apple\a.dll gives ..\Apple\a.dll and is refused. Equal paths give "." and are refused
    // too, and paths with different roots give an empty result.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

/// The uninstaller's files in the folder. A folder that is no valid pattern as escaped for paths
/// is taken literally here, so that those files stay protected.
PathPattern uninstallerPattern(const std::string& folder)
{
    const std::string files = R"([\\/]+unins[0-9]+\..*)";
    const auto flags = std::regex::ECMAScript | std::regex::icase;
    try {
        return PathPattern(std::regex(escapePathPattern(folder) + files, flags));
    } catch (const std::regex_error&) {
        // Reached for a folder such as C:\App[z-a], whose reversed range is no valid pattern.
        // Escaping every special character makes it C:\\App\[z-a\], which matches only that text,
        // in either letter case.
        std::string literal;
        for (const char character : folder) {
            if (std::string_view(R"(\^$.|?*+()[]{})").find(character) != std::string_view::npos) {
                literal += '\\';
            }
            literal += character;
        }
        return PathPattern(std::regex(literal + files, flags));
    }
}

void skip(const std::string& path, const char* reason)
{
    holvex::logging::logDebug("Skipping '{}'. Reason: {}.", path, reason);
}

} // namespace

std::string escapePathPattern(const std::string& path)
{
    std::string escaped;
    escaped.reserve(path.size());
    for (const char character : path) {
        // A single backslash would join the next letter into a pattern code: \d in C:\data would
        // ask for a digit. Bare parentheses would form a group and not match themselves, so C:\lib
        // (2) becomes C:\\lib \(2\).
        if (character == '\\') {
            escaped += "\\\\";
        } else if (character == '(' || character == ')') {
            escaped += '\\';
            escaped += character;
        } else {
            escaped += character;
        }
    }
    return escaped;
}

PathPattern::PathPattern(const std::string& pattern, const std::string& literal) : literal_(literal)
{
    try {
        // If the pattern is refused, emplace leaves regex_ empty, and that is what sends matches
        // to the plain comparison with literal_.
        regex_.emplace(pattern, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error& error) {
        holvex::logging::logWarning("The path '{}' is no valid pattern ({}); it is compared as it is.", literal,
                                    error.what());
    }
}

bool PathPattern::matches(const std::string& path) const
{
    if (regex_) {
        // regex_match must cover the whole path; a search would let a pattern for C:\App\a.dll
        // also hit C:\App\a.dll.bak.
        return std::regex_match(path, *regex_);
    }
    return holvex::fundamentals::toLower(path) == holvex::fundamentals::toLower(literal_);
}

RedundantFilesRemover::RedundantFilesRemover(Components components, std::vector<std::string> oldFiles,
                                             std::vector<std::string> oldSymlinks,
                                             const holvex::fundamentals::Optional<std::string>& installFolder,
                                             QSettings& selfUpdateSettings)
    : components_(std::move(components)), oldFiles_(std::move(oldFiles)), oldSymlinks_(std::move(oldSymlinks))
{
    // Reads the member, as the parameter of the same content has been moved from.
    for (const auto& component : components_) {
        for (const std::string& path : readUpdateFiles(selfUpdateSettings, component->id)) {
            blackList_.push_back(pathPattern(path));
        }
        for (const auto& link : readUpdateSymlinks(selfUpdateSettings, component->id).links) {
            blackList_.push_back(pathPattern(link.first));
        }
    }
    if (installFolder && !installFolder->empty()) {
        const std::string folder = holvex::file_system::toNativeSeparators(*installFolder);
        blackList_.push_back(uninstallerPattern(folder));
    }
    for (const std::string& path : oldFiles_) {
        whiteList_.push_back(pathPattern(path));
    }
}

bool liesInsideFolder(const std::string& path, const std::string& folder)
{
    if (path.empty() || folder.empty()) {
        return false;
    }
    const fs::path file = fs::path(path).lexically_normal();
    const fs::path writtenFolder = fs::path(folder).lexically_normal();
    std::error_code error;
    // Only the parent is resolved, so a link in the last segment goes unnoticed here; cleanUp
    // tests for that before calling. canonical needs an existing path, and a failure counts as
    // outside.
    const fs::path realParent = fs::canonical(file.parent_path(), error);
    // Tested before the second call, which overwrites the same error code.
    if (error) {
        return false;
    }
    const fs::path realFolder = fs::canonical(writtenFolder, error);
    // Both views must agree: C:\App\..\data\x normalises to C:\data\x and fails the first, while
    // C:\App\link\x with link leading to D:\data fails the second. The equality covers files
    // directly in the folder, for which isWithin answers false.
    return !error && isWithin(file, writtenFolder) && (realParent == realFolder || isWithin(realParent, realFolder));
}

void RedundantFilesRemover::cleanUp()
{
    holvex::logging::logInformation("Cleaning up redundant files...");
    if (oldFiles_.empty() && oldSymlinks_.empty()) {
        holvex::logging::logInformation("No old files or symlinks to remove, aborting RedundantFilesRemover.");
        return;
    }
    // One component with downloads is enough; the walk then covers the whole list of old files,
    // whichever component they came from.
    const bool changed = std::any_of(components_.begin(), components_.end(),
                                     [](const auto& component) { return !component->downloadedFiles.empty(); });
    if (!changed) {
        holvex::logging::logInformation("No changes to components, aborting RedundantFilesRemover.");
        return;
    }
    for (const std::string& path : oldFiles_) {
        if (path.empty() || !holvex::file_system::fileExists(path)) {
            skip(path, "file doesn't exist or is a directory");
            continue;
        }
        if (holvex::file_system::isSymLink(path)) {
            skip(path, "file is a symbolic link");
            continue;
        }
        const bool inside = std::any_of(components_.begin(), components_.end(), [&](const auto& component) {
            return liesInsideFolder(path, component->installPath);
        });
        if (!inside) {
            skip(path, "file is outside the component's install folder");
            continue;
        }
        const std::string native = holvex::file_system::toNativeSeparators(path);
        const auto matches = [&](const PathPattern& pattern) { return pattern.matches(native); };
        if (std::any_of(blackList_.begin(), blackList_.end(), matches)) {
            skip(path, "file is blacklisted");
        } else if (std::any_of(whiteList_.begin(), whiteList_.end(), matches)) {
            holvex::logging::logInformation("Deleting file '{}'.", path);
            try {
                holvex::file_system::deleteFile(path);
            } catch (const holvex::error_handling::TracedError& error) {
                holvex::logging::logWarning("Could not delete file: '{}'. {}", path, error.message());
            } catch (const std::exception& error) {
                holvex::logging::logWarning("Could not delete file: '{}'. {}", path, error.what());
            }
        } else {
            holvex::logging::logDebug("File not white-listed: '{}'. Cannot delete.", path);
        }
    }
}

} // namespace orv::updater_components
