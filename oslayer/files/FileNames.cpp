#include "oslayer/files/FileNames.h"
#include "oslayer/files/FileNamesInternal.h"

#include "oslayer/files/DiskSync.h"
#include "oslayer/WinError.h"

#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Unicode.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

using internals::joinPath;

namespace {

/// What the host answered during one search, so that no name is asked twice: the lstat of each
/// name asked, and the folders opened for a listing (which only a folder, links followed, can be).
class HostAnswers {
public:
    /// The lstat of the name, asked of the host the first time only: 0 or the errno.
    int lstatOf(const std::string& name, struct stat* info = nullptr)
    {
        const Lstat* known = knownLstat(name);
        if (known == nullptr) {
            Lstat answer{name, 0, {}};
            answer.error = ::lstat(name.c_str(), &answer.info) == 0 ? 0 : errno;
            lstats_.push_back(std::move(answer));
            known = &lstats_.back();
        }
        if (info != nullptr) {
            *info = known->info;
        }
        return known->error;
    }

    /// The name in the folder that equals `name` without regard to case (the first in byte order
    /// when several do), or nothing.
    std::string entryNamedWithoutCase(const std::string& folder, const std::string& name)
    {
        const std::string opened = folder.empty() ? "." : folder;
        struct stat status {};
        const bool folderLooked = lstatOf(opened, &status) == 0 && S_ISDIR(status.st_mode);
        const std::optional<std::string> found =
            internals::entryWithFoldedName(opened, folderLooked ? &status : nullptr, internals::foldedName(name));
        if (!found) {
            return {};
        }
        listed_.push_back(opened);
        return *found;
    }

    /// Whether the path names a folder, links followed: from what the search learnt when that
    /// tells, else asked of the host.
    bool isFolder(const std::string& path)
    {
        if (std::find(listed_.begin(), listed_.end(), path) != listed_.end()) {
            return true;
        }
        const Lstat* known = knownLstat(path);
        // A name lstat cannot reach, stat cannot either; only a link's own status says nothing of
        // what it leads to.
        if (known != nullptr && (known->error != 0 || !S_ISLNK(known->info.st_mode))) {
            return known->error == 0 && S_ISDIR(known->info.st_mode);
        }
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

private:
    struct Lstat {
        std::string name;
        int error;
        struct stat info;
    };

    const Lstat* knownLstat(const std::string& name) const
    {
        const auto known = std::find_if(lstats_.begin(), lstats_.end(),
                                        [&](const Lstat& answer) { return answer.name == name; });
        return known == lstats_.end() ? nullptr : &*known;
    }

    std::vector<Lstat> lstats_;
    std::vector<std::string> listed_;
};

/// existingCaseOf, asking the host through `host`.
std::string existingCaseAsked(const std::string& path, HostAnswers& host)
{
    if (path.empty() || host.lstatOf(path) == 0) {
        return path;
    }
    const bool absolute = path.front() == '/';
    std::string resolved = absolute ? "/" : "";
    std::size_t position = absolute ? 1 : 0;
    // Usually only the last names are missing: the longest leading part that exists as given is
    // kept as it is (each of its own leading parts exists then too), and the search starts there.
    for (std::size_t end = path.find_last_of('/'); end != std::string::npos && end > 0;
         end = path.find_last_of('/', end - 1)) {
        std::string leading = path.substr(0, end);
        if (host.lstatOf(leading) == 0) {
            resolved = std::move(leading);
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
        if (searching && component != "." && component != "..") {
            // The first name after the leading part is usually the one whose lstat just failed.
            const int error = host.lstatOf(next);
            if (error != 0) {
                const std::string found = error == ENOENT ? host.entryNamedWithoutCase(resolved, component) : "";
                if (found.empty()) {
                    // Nothing further exists: the rest of the path is kept as given.
                    searching = false;
                } else {
                    next = joinPath(resolved, found);
                }
            }
        }
        resolved = std::move(next);
    }
    if (path.size() > 1 && path.back() == '/' && resolved.back() != '/') {
        resolved += '/';
    }
    return resolved;
}

} // namespace

namespace internals {

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == ".") {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::string clean = withoutTrailingSlashes(path);
    const auto slash = clean.find_last_of('/');
    if (slash == std::string::npos) {
        return {".", clean};
    }
    return {slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

namespace {

bool isAscii(const std::string& name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char32_t asciiLower(char c)
{
    return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

} // namespace

std::u32string foldedName(const std::string& name)
{
    std::u32string folded;
    folded.reserve(name.size());
    if (isAscii(name)) {
        // Code points below 0x80 are the bytes themselves, and only A to Z have a lower case there.
        for (const char c : name) {
            folded += asciiLower(c);
        }
        return folded;
    }
    const Poco::UTF8Encoding utf8;
    for (Poco::TextIterator it(name, utf8), end(name); it != end; ++it) {
        folded += static_cast<char32_t>(Poco::Unicode::toLower(*it));
    }
    return folded;
}

bool foldsTo(const std::string& name, const std::u32string& folded)
{
    if (!isAscii(name)) {
        return foldedName(name) == folded;
    }
    if (name.size() != folded.size()) {
        return false;
    }
    for (std::size_t index = 0; index < name.size(); ++index) {
        if (asciiLower(name[index]) != folded[index]) {
            return false;
        }
    }
    return true;
}

bool equalWithoutCase(const std::string& left, const std::string& right)
{
    return foldsTo(left, foldedName(right));
}

FoundEntry findEntry(const std::string& path) noexcept
{
    FoundEntry entry;
    try {
        HostAnswers host;
        entry.path = existingCaseAsked(path, host);
        entry.error = entry.path.empty() ? ENOENT : host.lstatOf(entry.path, &entry.info);
        entry.inFolder = entry.error == ENOENT && host.isFolder(folderOf(entry.path));
    } catch (...) {
        // Out of memory: the path as given, asked directly (as existingCaseOf's callers do then).
        entry = FoundEntry{path};
        if (path.empty()) {
            entry.error = ENOENT;
        } else if (::lstat(path.c_str(), &entry.info) != 0) {
            entry.error = errno;
        }
        entry.inFolder = entry.error == ENOENT && HostAnswers().isFolder(folderOf(path));
    }
    return entry;
}

std::uint32_t notFoundErrorOf(const FoundEntry& entry) noexcept
{
    if (entry.error != ENOENT) {
        return fromErrno(entry.error);
    }
    return entry.inFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

} // namespace internals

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
    HostAnswers host;
    return existingCaseAsked(path, host);
}

std::string getTempPath()
{
    const char* const variable = std::getenv("TMPDIR");
    std::string folder = variable != nullptr && variable[0] == '/' ? variable : "/tmp";
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

} // namespace oslayer
