#include "oslayer/FileNames.h"
#include "oslayer/FileNamesInternal.h"

#include "oslayer/DiskSync.h"
#include "oslayer/WinError.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

using internals::equalWithoutCase;
using internals::joinPath;

namespace {

/// Listings of folders whose entries have not changed since they were read, so that names missing
/// from an unchanged folder cost no further listing. A listing is kept only when the folder's last
/// change is older, by the file system's timestamp step, than the moment the listing began: every
/// later change of its entries then gives the folder change times the listing does not have,
/// whoever makes it, and a listing is used only while the folder's times are the listed ones.
class KeptListings {
public:
    /// The names listed for the folder, if a listing of it is kept for the folder's current status
    /// (lstat of the folder: a directory).
    std::optional<std::vector<std::string>> namesOf(const std::string& folder, const struct stat& status)
    {
        const std::lock_guard lock(mutex_);
        for (const Listing& listing : listings_) {
            if (listing.folder == folder && sameStatus(listing.status, status)) {
                return listing.names;
            }
        }
        return std::nullopt;
    }

    /// Keeps the names of the listing that began at `began`, with the folder's status from before
    /// it (lstat of the folder, asked before `began`), unless the folder may have changed too
    /// recently to tell. A change between that look and the listing is in the listing, and gives
    /// the folder times other than the kept ones: the listing is then only read again.
    void keep(const std::string& folder, const struct stat& status, const struct timespec& began,
              const std::vector<std::string>& names)
    {
        constexpr std::size_t largestKept = 4096;
        constexpr std::size_t foldersKept = 16;
        if (names.size() > largestKept || !S_ISDIR(status.st_mode) || !settledBefore(status.st_mtim, began) ||
            !settledBefore(status.st_ctim, began)) {
            return;
        }
        const std::lock_guard lock(mutex_);
        const auto same = std::find_if(listings_.begin(), listings_.end(),
                                       [&](const Listing& listing) { return listing.folder == folder; });
        if (same != listings_.end()) {
            listings_.erase(same);
        } else if (listings_.size() == foldersKept) {
            listings_.erase(listings_.begin());
        }
        listings_.push_back(Listing{folder, status, names});
    }

private:
    struct Listing {
        std::string folder;
        struct stat status;
        std::vector<std::string> names;
    };

    static bool sameTime(const struct timespec& a, const struct timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    static bool sameStatus(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISDIR(b.st_mode) &&
               sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
    }

    /// Whether a change stamped `time` lies a whole timestamp step before `began`, so that any later
    /// change gets a later stamp. The step is read off the stamp itself: file systems that keep
    /// coarser times leave the low digits zero (exFAT 10 ms, NTFS 100 ns), and a stamp of whole
    /// seconds may be FAT's, whose step is two seconds.
    static bool settledBefore(const struct timespec& time, const struct timespec& began)
    {
        constexpr long long perSecond = 1000000000LL;
        long long step = 2 * perSecond;
        if (time.tv_nsec != 0) {
            step = 1;
            for (long nanoseconds = time.tv_nsec; nanoseconds % 10 == 0; nanoseconds /= 10) {
                step *= 10;
            }
        }
        const long long stamp = static_cast<long long>(time.tv_sec) * perSecond + time.tv_nsec;
        const long long start = static_cast<long long>(began.tv_sec) * perSecond + began.tv_nsec;
        return stamp + step <= start;
    }

    std::mutex mutex_;
    std::vector<Listing> listings_; // oldest first
};

KeptListings& keptListings()
{
    static KeptListings listings;
    return listings;
}

/// The names in the folder (without "." and ".."), read with the host's call itself: a directory
/// stream would ask for the folder's status first. Kept for the next search when the folder allows,
/// given its status (a directory) from a look before this call; `status` null keeps nothing.
std::optional<std::vector<std::string>> listFolder(const std::string& folder, const struct stat* status)
{
    // The clock the kernel stamps changes with.
    struct timespec began {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    constexpr std::size_t bufferSize = 32768;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    ssize_t filled = 0;
    while ((filled = ::getdents64(descriptor, buffer.get(), bufferSize)) > 0) {
        for (ssize_t offset = 0; offset < filled;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + offset);
            offset += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
    }
    ::close(descriptor);
    if (filled == 0 && status != nullptr) {
        keptListings().keep(folder, *status, began, names);
    }
    return names;
}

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
        std::optional<std::vector<std::string>> names;
        if (folderLooked) {
            names = keptListings().namesOf(opened, status);
        }
        if (!names) {
            names = listFolder(opened, folderLooked ? &status : nullptr);
        }
        if (!names) {
            return {};
        }
        listed_.push_back(opened);
        std::string found;
        for (const std::string& candidate : *names) {
            if (equalWithoutCase(candidate, name) && (found.empty() || candidate < found)) {
                found = candidate;
            }
        }
        return found;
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

bool equalWithoutCase(const std::string& left, const std::string& right)
{
    return Poco::UTF8::icompare(left, right) == 0;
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

} // namespace oslayer
