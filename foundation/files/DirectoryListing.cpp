/*
 * Lists directory entries and searches for files by name pattern, returning paths as std::string.
 * A search looks at one directory, walks the whole tree through Qt's iterator, or goes level by
 * level with a queue. The level-by-level search calls findFiles for one directory at a time, and
 * findFiles turns to it only when the top level has no match. A limit of 0 means unlimited
 * throughout.
 */
#include "foundation/files/DirectoryListing.h"

#include "logging/LogTemplate.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>

namespace holvex::file_system {
namespace {

constexpr QDir::Filters fileSearchFilter = QDir::Files | QDir::Hidden;
constexpr QDir::Filters subdirectoryFilter = QDir::Dirs | QDir::NoDotAndDotDot;
// Unlike subdirectoryFilter, this includes hidden directories, so the breadth-first search enters
// them while listSubdirectories leaves them out.
constexpr QDir::Filters visitedSubdirectoryFilter = QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot;

QStringList nameFilters(const std::vector<std::string>& patterns)
{
    QStringList filters;
    for (const std::string& pattern : patterns) {
        filters << QString::fromStdString(pattern);
    }
    return filters;
}

} // namespace

std::vector<std::string> listEntries(const std::string& directory, const std::vector<std::string>& patterns,
                                     QDir::Filters filters)
{
    std::vector<std::string> entries;
    QDirIterator it(QString::fromStdString(directory), nameFilters(patterns), filters);
    while (it.hasNext()) {
        entries.push_back(it.next().toStdString());
    }
    return entries;
}

std::vector<std::string> listSubdirectories(const std::string& directory)
{
    return listEntries(directory, {"*"}, subdirectoryFilter);
}

std::vector<std::string> findFiles(const std::string& directory, const std::vector<std::string>& patterns,
                                   FileSearchMode mode, std::uint16_t limit)
{
    // BreadthFirst also starts without flags, as a plain look at the top level.
    const QDirIterator::IteratorFlags flags = mode == FileSearchMode::Recursive
                                                  ? QDirIterator::Subdirectories | QDirIterator::FollowSymlinks
                                                  : QDirIterator::NoIteratorFlags;
    std::vector<std::string> found;
    QDirIterator it(QString::fromStdString(directory), nameFilters(patterns), fileSearchFilter, flags);
    while (it.hasNext()) {
        // Checked before taking the next match, so a limit of 1 ends a recursive walk without
        // looking for a second file.
        if (limit != 0 && found.size() >= limit) {
            break;
        }
        found.push_back(it.next().toStdString());
    }
    if (mode == FileSearchMode::BreadthFirst && found.empty()) {
        // This searches the directory again, but with TopLevelOnly, so the two functions do not
        // call each other endlessly.
        return findFilesBreadthFirst(directory, patterns, limit, {});
    }
    return found;
}

std::vector<std::string> findFiles(const std::string& directory, const std::string& pattern)
{
    return findFiles(directory, std::vector<std::string>{pattern}, FileSearchMode::TopLevelOnly, 0);
}

fundamentals::Optional<std::string> findFirstFile(const std::string& directory, const std::string& pattern)
{
    // Returns the first match in the iterator's order, which is not sorted here and need not be
    // the shallowest.
    std::vector<std::string> found = findFiles(directory, std::vector<std::string>{pattern}, FileSearchMode::Recursive, 1);
    if (found.empty()) {
        return {};
    }
    return std::move(found.front());
}

// The results passed in are kept at the front and count towards the limit.
std::vector<std::string> findFilesBreadthFirst(const std::string& directory, const std::vector<std::string>& patterns,
                                               std::uint16_t limit, std::vector<std::string> results)
{
    std::deque<QString> queue{QString::fromStdString(directory)};
    // Comparing canonical paths queues a directory reached through several links only once and
    // ends link cycles.
    QSet<QString> queued; // canonical paths
    while (!queue.empty()) {
        if (limit != 0 && results.size() >= limit) {
            break;
        }
        const QString current = queue.front();
        queue.pop_front();
        // Without a limit the remaining count stays "no limit".
        const auto remaining = limit == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(limit - results.size());
        // With a limit of 5 and 3 results, remaining is 2. The check at the top of the loop keeps
        // it from reaching 0, which findFiles would take as unlimited.
        const std::vector<std::string> found =
            findFiles(current.toStdString(), patterns, FileSearchMode::TopLevelOnly, remaining);
        if (!found.empty()) {
            results.insert(results.end(), found.begin(), found.end());
            // A directory with matches is not descended into, though its queued siblings are still
            // searched: a match in a/ hides those in a/b/, but not those in c/.
            continue;
        }
        QDirIterator it(current, visitedSubdirectoryFilter);
        while (it.hasNext()) {
            const QString entry = it.next();
            const QString canonical = QDir(entry).canonicalPath();
            // Following such a link would spread the search over the whole file system.
            if (QDir(canonical).isRoot() && it.fileInfo().isSymLink()) {
                logging::logWarning("Choosing not follow a symlink because it pointed to root.");
                continue;
            }
            if (!queued.contains(canonical)) {
                queued.insert(canonical);
                // Appending at the back while taking from the front makes nearer levels come
                // first.
                queue.push_back(entry);
            }
        }
    }
    return results;
}

} // namespace holvex::file_system
