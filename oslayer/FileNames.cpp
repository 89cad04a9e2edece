#include "oslayer/FileNames.h"
#include "oslayer/FileNamesInternal.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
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

bool isValidFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
        return false;
    }
    for (const char character : name) {
        if (static_cast<unsigned char>(character) < 0x20 ||
            std::string_view(R"(<>:"/\|?*)").find(character) != std::string_view::npos) {
            return false;
        }
    }
    // The device is named by what stands before the first dot, blanks after it left out.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    std::string upper;
    for (const char character : stem) {
        upper += character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return false;
    }
    if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
        const std::string number = upper.substr(3);
        const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
        // Superscript one, two and three in UTF-8.
        const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
        if (digit || superscript) {
            return false;
        }
    }
    return true;
}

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
