/*
 * Turns a path whose folder part may run through symbolic links into one that runs through an
 * opened folder descriptor, so that later calls act in the folder that was looked at.
 * TrustedPath::open splits off the last name, opens the folder by openat2 or level by level, and
 * rewrites the path to go through /proc/self/fd; with the policy off it leaves the path as given.
 * The rewritten path is good only while its descriptor is open, so the object owns the descriptor
 * and enters it in a process-wide list. That list lets such a path be opened again without its own
 * /proc link getting it refused. The policy flag, the refusal count and the choice of walk are
 * process-wide atomics.
 */
#include "oslayer/files/RedirectionTrust.h"
#include "oslayer/files/RedirectionTrustInternal.h"

#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/processes/Processes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oslayer {
namespace {

// Read anew by each TrustedPath::open, so an object opened before the policy was set keeps its
// plain path until it is opened again.
std::atomic<bool> enforced{false};
std::atomic<std::uint64_t> refusals{0};
/// Set by the tests, or once the kernel turned openat2 down.
std::atomic<bool> eachLevel{false};

// The entries here are links themselves, and openat2 with RESOLVE_NO_SYMLINKS turns them down, so
// heldFolderOf has to cut this prefix off before a folder is opened.
constexpr const char* descriptorFolders = "/proc/self/fd/";

/// The folder descriptors that TrustedPath objects hold now: a path through one of them is a path
/// the layer made, whose folder needs no second look.
class HeldFolders {
public:
    void add(int descriptor)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        descriptors_.push_back(descriptor);
    }
    void remove(int descriptor)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        descriptors_.erase(std::find(descriptors_.begin(), descriptors_.end(), descriptor));
    }
    bool holds(int descriptor)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::find(descriptors_.begin(), descriptors_.end(), descriptor) != descriptors_.end();
    }

private:
    std::mutex mutex_;
    std::vector<int> descriptors_;
};

HeldFolders& heldFolders()
{
    static HeldFolders folders;
    return folders;
}

/// The held folder that a folder path starts with ("/proc/self/fd/<n>"), and the rest of the path
/// below it; -1 when it starts with none.
std::pair<int, std::string> heldFolderOf(const std::string& folder)
{
    const std::size_t start = std::strlen(descriptorFolders);
    if (folder.compare(0, start, descriptorFolders) != 0) {
        return {-1, {}};
    }
    std::size_t end = start;
    while (end < folder.size() && folder[end] >= '0' && folder[end] <= '9') {
        ++end;
    }
    // At most nine digits keep std::stoi within int (999999999 fits), and a number must end the
    // path or be followed by a slash. "/proc/self/fd/7/a/b" gives 7 and "a/b", while
    // "/proc/self/fd/7x" gives -1.
    if (end == start || end - start > 9 || (end < folder.size() && folder[end] != '/')) {
        return {-1, {}};
    }
    const int descriptor = std::stoi(folder.substr(start, end - start));
    // A number that no TrustedPath holds gets no special treatment: the path goes the ordinary
    // way, where the link /proc/self ends it with ELOOP.
    if (!heldFolders().holds(descriptor)) {
        return {-1, {}};
    }
    return {descriptor, end < folder.size() ? folder.substr(end + 1) : std::string()};
}

/// Opens the folder (relative to `base`, or absolute), following no link, one level after the
/// other: a descriptor, or -errno (ELOOP for a link on the way).
int openEachLevel(int base, const std::string& folder)
{
    const bool absolute = !folder.empty() && folder.front() == '/';
    int current = absolute ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        return -errno;
    }
    // Empty names and "." are skipped, so "/a//b/" opens just "a" and "b". After the last name,
    // position becomes size + 1, which ends the loop even when find returns npos.
    for (std::size_t position = 0; position <= folder.size();) {
        const std::size_t end = std::min(folder.find('/', position), folder.size());
        const std::string name = folder.substr(position, end - position);
        position = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        // With O_PATH and O_NOFOLLOW a link is opened itself instead of failing, and fstat then
        // tells it apart. O_DIRECTORY is left out because it would report a link as ENOTDIR, which
        // the caller takes for a missing path and not for a refusal.
        const int next = ::openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Saved before the close below, which may overwrite errno.
        const int error = errno;
        ::close(current);
        if (next < 0) {
            return -error;
        }
        struct stat info {};
        const int kind = ::fstat(next, &info) != 0 ? errno : S_ISLNK(info.st_mode) ? ELOOP
                                                             : S_ISDIR(info.st_mode) ? 0
                                                                                     : ENOTDIR;
        if (kind != 0) {
            ::close(next);
            return -kind;
        }
        current = next;
    }
    return current;
}

/// Opens the folder following no link: by one call where the kernel has openat2, else level by
/// level. A descriptor, or -errno.
int openWithoutLinks(int base, const std::string& folder)
{
    if (!eachLevel.load()) {
        // Zeroed whole, since the kernel rejects open_how values it does not expect.
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        long descriptor = -1;
        do {
            descriptor = ::syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor >= 0) {
            return static_cast<int>(descriptor);
        }
        // ENOSYS alone leads to the walk. Other errors, ELOOP for a link among them, are the
        // answer for this path.
        if (errno != ENOSYS) {
            return -errno;
        }
        eachLevel.store(true);
    }
    return openEachLevel(base, folder);
}

} // namespace

namespace internals {

bool redirectionTrustEnforced() noexcept
{
    return enforced.load();
}

// Each call adds one to the count, so a refused path should pass through here once; callers hand
// the returned code on.
ErrorCode refuseUntrustedMountPoint() noexcept
{
    refusals.fetch_add(1);
    return ERROR_UNTRUSTED_MOUNT_POINT;
}

TrustedPath::~TrustedPath()
{
    close();
}

// May be called repeatedly, as folder_ is -1 afterwards. path_ keeps its text, so after a close it
// may name a descriptor that is gone.
void TrustedPath::close() noexcept
{
    if (folder_ >= 0) {
        // No longer counted as held before its number can be given to another open.
        heldFolders().remove(folder_);
        ::close(folder_);
        folder_ = -1;
    }
}

ErrorCode TrustedPath::open(const std::string& path) noexcept
{
    try {
        close();
        path_ = path;
        if (!enforced.load()) {
            return ERROR_SUCCESS;
        }
        const auto [folder, name] = splitPath(path);
        int base = AT_FDCWD;
        std::string rest = folder;
        if (const auto [held, below] = heldFolderOf(folder); held >= 0) {
            // This object then holds nothing itself: the path is good only as long as the
            // TrustedPath that owns the descriptor stays open.
            if (below.empty()) {
                return ERROR_SUCCESS; // a path this layer made, in a folder held now
            }
            // Only the part below the held folder is looked at: for the folder
            // "/proc/self/fd/7/sub", "sub" is opened from descriptor 7.
            base = held;
            rest = below;
        }
        const int descriptor = openWithoutLinks(base, rest);
        if (descriptor < 0) {
            const int error = -descriptor;
            if (error == ELOOP) {
                return refuseUntrustedMountPoint();
            }
            return error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : fromErrno(error);
        }
        folder_ = descriptor;
        heldFolders().add(descriptor);
        // With descriptor 7 and the name "f" this gives "/proc/self/fd/7/f".
        path_ = descriptorFolders + std::to_string(descriptor) + (name.empty() ? "" : "/" + name);
        return ERROR_SUCCESS;
    } catch (...) {
        close();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Also false when the entry is missing or lstat fails, so false does not mean that something
// stands there.
bool TrustedPath::nameIsLink() const noexcept
{
    struct stat info {};
    return ::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A refusal comes before the search's own error, so a link on the way is not reported as a missing
// entry. The search's error in turn comes before other failures of the open.
ErrorCode trustFoundEntry(TrustedPath& trusted, const FoundEntry& found) noexcept
{
    const ErrorCode trust = trusted.open(found.path);
    if (trust == ERROR_UNTRUSTED_MOUNT_POINT) {
        return trust;
    }
    if (found.error != 0) {
        return notFoundErrorOf(found);
    }
    return trust;
}

// Answers 0 or an errno value, not an ErrorCode. The entry is opened first and changed through its
// descriptor, so a link put at the name in between is not followed; a link already there gives
// ELOOP.
int changeMode(const std::string& path, unsigned mode) noexcept
{
    const int entry = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) {
        return errno;
    }
    struct stat info {};
    int error = ::fstat(entry, &info) != 0 ? errno : S_ISLNK(info.st_mode) ? ELOOP : 0;
    if (error == 0) {
        const std::string self = descriptorFolders + std::to_string(entry);
        // Goes through /proc because fchmod does not accept an O_PATH descriptor. The mask keeps
        // the permission, set-id and sticky bits.
        error = ::chmod(self.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
    }
    ::close(entry);
    return error;
}

// The one place that clears the flag. The refusal count stays, and folders already held stay held.
void liftRedirectionTrust() noexcept
{
    enforced.store(false);
}

// After false the next open tries openat2 again, and ENOSYS switches the walk back on.
void walkEachLevel(bool each) noexcept
{
    eachLevel.store(each);
}

} // namespace internals

bool setProcessMitigationPolicy(ProcessMitigationPolicy policy, const void* buffer, std::size_t length) noexcept
{
    if (policy != ProcessMitigationPolicy::ProcessRedirectionTrustPolicy) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    if (buffer == nullptr || length != sizeof(ProcessMitigationRedirectionTrustPolicy)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    ProcessMitigationRedirectionTrustPolicy wanted;
    std::memcpy(&wanted, buffer, sizeof wanted);
    // Flags of 0x3 leave 0x2 here and are refused before anything is changed.
    if ((wanted.flags & ~REDIRECTION_TRUST_ENFORCE) != 0) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    if ((wanted.flags & REDIRECTION_TRUST_ENFORCE) != 0) {
        // Enforcing twice succeeds, as does asking for nothing while nothing is enforced.
        enforced.store(true);
    } else if (enforced.load()) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

// The buffer is written only on success, and its length must match the structure exactly.
bool getProcessMitigationPolicy(Handle process, ProcessMitigationPolicy policy, void* buffer,
                                std::size_t length) noexcept
{
    if (process != getCurrentProcess() || policy != ProcessMitigationPolicy::ProcessRedirectionTrustPolicy) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    if (buffer == nullptr || length != sizeof(ProcessMitigationRedirectionTrustPolicy)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    ProcessMitigationRedirectionTrustPolicy current;
    current.flags = enforced.load() ? REDIRECTION_TRUST_ENFORCE : 0;
    std::memcpy(buffer, &current, sizeof current);
    setLastError(ERROR_SUCCESS);
    return true;
}

struct HeldFolder::Held {
    internals::TrustedPath folder;
};

HeldFolder::HeldFolder() = default;

// Defaulted here, where Held is complete, as unique_ptr needs the whole type to delete it.
HeldFolder::~HeldFolder() = default;

ErrorCode HeldFolder::open(const std::string& folder) noexcept
{
    try {
        path_.clear();
        // Replacing the old object closes the folder held before, so paths built on the earlier
        // path() end with this call.
        held_ = std::make_unique<Held>();
        // The folder is held as the one of its own entry "."; the path then ends in "/.".
        const ErrorCode error = held_->folder.open(folder + "/.");
        if (error != ERROR_SUCCESS) {
            held_.reset();
            return error;
        }
        path_ = held_->folder.path();
        // Cuts the "/." off again: "/proc/self/fd/7/." becomes "/proc/self/fd/7", and without the
        // policy "/srv/a/." becomes "/srv/a".
        path_.resize(path_.size() - 2);
        return ERROR_SUCCESS;
    } catch (...) {
        held_.reset();
        path_.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::uint64_t untrustedMountPointRefusals() noexcept
{
    return refusals.load();
}

} // namespace oslayer
