#include "oslayer/FileNames.h"
#include "oslayer/FileNamesInternal.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace oslayer {

using internal::equalWithoutCase;
using internal::joinPath;

namespace {

/// The name in the folder that equals `name` without regard to case (the first in byte order when
/// several do), or nothing.
std::string entryNamedWithoutCase(const std::string& folder, const std::string& name)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
    if (!dir) {
        return {};
    }
    std::string found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string candidate = entry->d_name;
        if (candidate == "." || candidate == ".." || !equalWithoutCase(candidate, name)) {
            continue;
        }
        if (found.empty() || candidate < found) {
            found = candidate;
        }
    }
    return found;
}

} // namespace

namespace internal {

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == ".") {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool equalWithoutCase(const std::string& left, const std::string& right)
{
    return Poco::UTF8::icompare(left, right) == 0;
}

} // namespace internal

std::string existingCaseOf(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) == 0) {
        return path;
    }
    const bool absolute = path.front() == '/';
    std::string resolved = absolute ? "/" : "";
    std::size_t position = absolute ? 1 : 0;
    // Usually only the last names are missing: the longest leading part that exists as given is
    // kept as it is (each of its own leading parts exists then too), and the search starts there.
    for (std::size_t end = path.find_last_of('/'); end != std::string::npos && end > 0;
         end = path.find_last_of('/', end - 1)) {
        const std::string leading = path.substr(0, end);
        if (::lstat(leading.c_str(), &info) == 0) {
            resolved = leading;
            position = end + 1;
            break;
        }
    }
    bool searching = true;
    while (position <= path.size()) {
        const std::size_t end = std::min(path.find('/', position), path.size());
        const std::string component = path.substr(position, end - position);
        position = end + 1;
        if (component.empty()) {
            continue;
        }
        std::string next = joinPath(resolved, component);
        if (searching && component != "." && component != ".." && ::lstat(next.c_str(), &info) != 0) {
            const std::string found = errno == ENOENT ? entryNamedWithoutCase(resolved, component) : std::string();
            if (found.empty()) {
                // Nothing further exists: the rest of the path is kept as given.
                searching = false;
            } else {
                next = joinPath(resolved, found);
            }
        }
        resolved = std::move(next);
    }
    if (path.size() > 1 && path.back() == '/' && resolved.back() != '/') {
        resolved += '/';
    }
    return resolved;
}

} // namespace oslayer
