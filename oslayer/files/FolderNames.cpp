// Finding a name in a folder without regard to case. Listing a folder costs the host work for each
// of its entries, so a folder is listed once and its names kept by their folded form; the host's
// change notices (inotify) keep them true to the folder, whoever changes it, and a name missing
// from a folder searched before costs no new listing. A folder is watched only from its second
// listing on: a process that searches each folder once (most runs) has no notices to end, and the
// end of a descriptor of notices that ever watched makes the host wait for its readers to be done
// with them (10-25 ms of the process's exit, in about a third of the exits measured). Where notices
// cannot be had (the host's limit on them reached, or in a child of fork, which must not take its
// parent's notices), and for a folder's first listing, a listing is kept only while the folder has
// not changed.

#include "oslayer/files/FileNamesInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer::internals {
namespace {

/// The names in the open folder (without "." and ".."), read with the host's call itself: a
/// directory stream would ask for the folder's status first. False when the listing broke off.
bool listOpenFolder(int descriptor, std::vector<std::string>& names)
{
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
    return filled == 0;
}

/// The listed name whose folded form is `folded`, the first in byte order when several are;
/// empty when none is.
std::string firstFolding(const std::vector<std::string>& names, const std::u32string& folded)
{
    std::string found;
    for (const std::string& candidate : names) {
        if (foldsTo(candidate, folded) && (found.empty() || candidate < found)) {
            found = candidate;
        }
    }
    return found;
}

/// Listings of folders whose entries have not changed since they were read, for a process without
/// change notices. A listing is kept only when the folder's last change is older, by the file
/// system's timestamp step, than the moment the listing began: every later change of its entries
/// then gives the folder change times the listing does not have, whoever makes it, and a listing
/// is used only while the folder's times are the listed ones.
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

/// Set in the child of a fork: the change notices are its parent's, which it must neither read
/// (they would be lost to the parent) nor count on.
std::atomic<bool> childOfFork{false};

/// The names of watched folders by their folded form, each as a listing found them and the change
/// notices since changed them. A listing is made under the watch, so a change during it is
/// noticed too; applying the notices in order then gives the folder's names at the last notice read.
class FolderIndexes {
public:
    enum class Listing {
        Failed,
        /// Listed whole, not indexed.
        Whole,
        /// Listed whole and indexed.
        Indexed,
    };

    /// The folder's name whose folded form is `folded` (empty for none), from the index of the
    /// folder `status` describes (lstat: a directory); nothing when it has none.
    std::optional<std::string> find(const struct stat& status, const std::u32string& folded)
    {
        if (childOfFork.load()) {
            return std::nullopt;
        }
        const std::lock_guard lock(mutex_);
        if (notices_ < 0 || !readNotices()) {
            return std::nullopt;
        }
        const auto indexed = byInode_.find({status.st_dev, status.st_ino});
        if (indexed == byInode_.end()) {
            return std::nullopt;
        }
        Index& index = indexes_.at(indexed->second);
        recent_.splice(recent_.begin(), recent_, index.recent);
        const auto names = index.names.find(folded);
        return names == index.names.end() ? std::string() : *names->second.begin();
    }

    /// Lists the open folder into `names`, under a watch that keeps an index of it when the folder
    /// is the one `status` describes, was listed before, and notices can be had.
    Listing list(int descriptor, const struct stat& status, std::vector<std::string>& names)
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        int watch = -1;
        struct stat opened {};
        if (!childOfFork.load() && ::fstat(descriptor, &opened) == 0 && opened.st_dev == status.st_dev &&
            opened.st_ino == status.st_ino) {
            lock.lock();
            if (listedBefore({status.st_dev, status.st_ino})) {
                watch = watchOpened(descriptor);
            }
        }
        if (!listOpenFolder(descriptor, names)) {
            if (watch >= 0) {
                ::inotify_rm_watch(notices_, watch);
            }
            return Listing::Failed;
        }
        if (watch < 0) {
            return Listing::Whole;
        }
        if (names.size() > largestIndexed) {
            ::inotify_rm_watch(notices_, watch);
            return Listing::Whole;
        }
        Index& index = indexes_[watch];
        index.inode = {status.st_dev, status.st_ino};
        for (const std::string& name : names) {
            add(index, name);
        }
        byInode_[index.inode] = watch;
        recent_.push_front(watch);
        index.recent = recent_.begin();
        // The changes made since the watch began, the listing's own time included.
        readNotices();
        keepWithinBounds();
        return indexes_.count(watch) != 0 ? Listing::Indexed : Listing::Whole;
    }

private:
    using Inode = std::pair<dev_t, ino_t>;

    struct Index {
        Inode inode;
        std::unordered_map<std::u32string, std::set<std::string>> names;
        std::size_t count = 0;
        std::list<int>::iterator recent;
    };

    static constexpr std::size_t largestIndexed = 16384;
    static constexpr std::size_t namesIndexed = 65536;
    static constexpr std::size_t foldersIndexed = 256;
    static constexpr std::uint32_t noticed =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

    /// Whether the folder was listed before (the mutex held); notes it when it was not. The folders
    /// listed last are remembered, as many as are indexed at most.
    bool listedBefore(const Inode& folder)
    {
        if (listedOnce_.count(folder) != 0) {
            return true;
        }
        if (listedOrder_.size() == foldersIndexed) {
            listedOnce_.erase(listedOrder_.front());
            listedOrder_.pop_front();
        }
        listedOnce_.insert(folder);
        listedOrder_.push_back(folder);
        return false;
    }

    /// Watches the open folder (the mutex held): its watch, or -1 without notices.
    int watchOpened(int descriptor)
    {
        if (notices_ < 0 && !broken_) {
            notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notices_ < 0) {
                // The host's limit of watchers is reached: this process goes without.
                broken_ = true;
                return -1;
            }
            ::pthread_atfork(nullptr, nullptr, [] { childOfFork.store(true); });
        }
        if (notices_ < 0) {
            return -1;
        }
        // The folder that is open, whatever its path leads to by now.
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
        const int watch = ::inotify_add_watch(notices_, self.c_str(), noticed);
        if (watch >= 0 && indexes_.count(watch) != 0) {
            forget(watch, false); // the same folder watched before: listed anew
        }
        return watch;
    }

    /// Applies every notice that has come (the mutex held). False, having forgotten every index, when
    /// the notices cannot be read any more.
    bool readNotices()
    {
        alignas(struct inotify_event) char buffer[16384];
        while (true) {
            const ssize_t got = ::read(notices_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN) {
                return true;
            }
            if (got <= 0) {
                forgetAll();
                ::close(notices_);
                notices_ = -1;
                broken_ = true;
                return false;
            }
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                apply(*event);
            }
            // A read hands over every notice that fits: room left for the largest one means none
            // was left when it returned.
            if (sizeof buffer - static_cast<std::size_t>(got) >= sizeof(struct inotify_event) + NAME_MAX + 1) {
                return true;
            }
        }
    }

    void apply(const struct inotify_event& event)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Notices were lost: no index can be trusted.
            forgetAll();
            return;
        }
        const auto indexed = indexes_.find(event.wd);
        if (indexed == indexes_.end()) {
            return;
        }
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
            forget(event.wd, (event.mask & IN_IGNORED) == 0);
            return;
        }
        if (event.len == 0) {
            return;
        }
        const std::string name(event.name);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            add(indexed->second, name);
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            remove(indexed->second, name);
        }
    }

    void add(Index& index, const std::string& name)
    {
        if (index.names[foldedName(name)].insert(name).second) {
            ++index.count;
            ++total_;
        }
    }

    void remove(Index& index, const std::string& name)
    {
        const auto names = index.names.find(foldedName(name));
        if (names != index.names.end() && names->second.erase(name) != 0) {
            --index.count;
            --total_;
            if (names->second.empty()) {
                index.names.erase(names);
            }
        }
    }

    void forget(int watch, bool removeWatch)
    {
        const auto indexed = indexes_.find(watch);
        if (indexed == indexes_.end()) {
            return;
        }
        if (removeWatch) {
            ::inotify_rm_watch(notices_, watch);
        }
        total_ -= indexed->second.count;
        byInode_.erase(indexed->second.inode);
        recent_.erase(indexed->second.recent);
        indexes_.erase(indexed);
    }

    void forgetAll()
    {
        while (!recent_.empty()) {
            forget(recent_.back(), true);
        }
    }

    /// Forgets the folders searched longest ago beyond the bounds of what is kept.
    void keepWithinBounds()
    {
        while (recent_.size() > 1 && (total_ > namesIndexed || recent_.size() > foldersIndexed)) {
            forget(recent_.back(), true);
        }
    }

    std::mutex mutex_;
    int notices_ = -1;
    bool broken_ = false;
    std::unordered_map<int, Index> indexes_;
    std::map<Inode, int> byInode_;
    /// Watches, the folder searched last first.
    std::list<int> recent_;
    std::size_t total_ = 0;
    /// Folders listed, oldest first, and the same as a set.
    std::deque<Inode> listedOrder_;
    std::set<Inode> listedOnce_;
};

FolderIndexes& folderIndexes()
{
    static FolderIndexes* indexes = new FolderIndexes; // used until the process ends, by any thread
    return *indexes;
}

} // namespace

std::optional<std::string> entryWithFoldedName(const std::string& folder, const struct stat* status,
                                               const std::u32string& folded)
{
    if (status != nullptr) {
        if (std::optional<std::string> found = folderIndexes().find(*status, folded)) {
            return found;
        }
        if (const auto names = keptListings().namesOf(folder, *status)) {
            return firstFolding(*names, folded);
        }
    }
    // The clock the kernel stamps changes with.
    struct timespec began {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    const FolderIndexes::Listing listing = status != nullptr ? folderIndexes().list(descriptor, *status, names)
                                           : listOpenFolder(descriptor, names) ? FolderIndexes::Listing::Whole
                                                                                : FolderIndexes::Listing::Failed;
    ::close(descriptor);
    if (listing == FolderIndexes::Listing::Whole && status != nullptr) {
        keptListings().keep(folder, *status, began, names);
    }
    return firstFolding(names, folded);
}

} // namespace oslayer::internals
