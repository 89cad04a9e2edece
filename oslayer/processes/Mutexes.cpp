#include "oslayer/processes/Mutexes.h"

#include "oslayer/machine/MachineRoot.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

namespace {

/// Opens the folder of that name in the folder `parent` (a descriptor), made when missing, as a
/// folder of the user's that only the user may enter (0700): never through a link, whatever is put
/// at the name meanwhile. A descriptor, `found` getting its status; -1 with the last error.
int ownFolderAt(int parent, const std::string& name, struct stat* found = nullptr)
{
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastError(fromErrno(errno));
        return -1;
    }
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        setLastError(errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : fromErrno(errno));
        return -1;
    }
    struct stat status {};
    if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid()
        || ((status.st_mode & 077) != 0 && ::fchmod(folder, 0700) != 0)) {
        ::close(folder);
        setLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    status.st_mode &= ~static_cast<mode_t>(077);
    if (found != nullptr) {
        *found = status;
    }
    return folder;
}

/// The folder last made sure of, by identity, held open. The same directory is still the user's
/// alone later: it lies in a folder of the user's own that no one else may change, so one look at
/// it suffices. Its files are made and removed through what is held: a link put on the way to it
/// after the look leads nothing elsewhere.
class OwnedFolders {
public:
    /// A descriptor of the folder (the caller's to close) when the path still names the one held;
    /// -1 otherwise.
    int stillOwned(const std::filesystem::path& folder, uid_t user)
    {
        const std::lock_guard lock(mutex_);
        struct stat status {};
        if (held_ < 0 || folder != path_ || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)
            || status.st_dev != device_ || status.st_ino != inode_ || status.st_uid != user
            || (status.st_mode & 077) != 0) {
            return -1;
        }
        return ::fcntl(held_, F_DUPFD_CLOEXEC, 0);
    }

    /// Holds the folder (taking the descriptor); another descriptor of it, the caller's to close.
    int remember(const std::filesystem::path& folder, int held, const struct stat& status)
    {
        const std::lock_guard lock(mutex_);
        if (held_ >= 0) {
            ::close(held_);
        }
        held_ = held;
        path_ = folder;
        device_ = status.st_dev;
        inode_ = status.st_ino;
        return ::fcntl(held_, F_DUPFD_CLOEXEC, 0);
    }

private:
    std::mutex mutex_;
    std::filesystem::path path_;
    int held_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

OwnedFolders& ownedFolders()
{
    static OwnedFolders folders;
    return folders;
}

/// A file name that stands for the mutex name: letters, digits, '.', '-' and '_' kept, every other
/// byte written as %XX, so no name can leave the folder.
std::string fileNameFor(const std::string& name)
{
    std::string file;
    for (const unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.') {
            file += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            file += escaped;
        }
    }
    return file + ".mutex";
}

/// How long an operation waits for the folder's guard. Others hold it for a moment only, but one
/// stopped in the middle of an operation would otherwise stop every mutex of the user for good.
constexpr std::chrono::seconds guardWait(2);

/// Holds the guard lock of the folder (a descriptor) for its lifetime.
class FolderGuard {
public:
    explicit FolderGuard(int folder)
        : fd_(::openat(folder, ".guard", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd_ < 0) {
            return;
        }
        const auto giveUp = std::chrono::steady_clock::now() + guardWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            timedOut_ = std::chrono::steady_clock::now() >= giveUp;
            if ((errno != EWOULDBLOCK && errno != EINTR) || timedOut_) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~FolderGuard()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

    bool held() const { return fd_ >= 0; }
    /// Whether another held the guard for the whole wait.
    bool timedOut() const { return timedOut_; }

private:
    int fd_;
    bool timedOut_ = false;
};

class MutexObject : public KernelObject {
public:
    /// Takes both descriptors: the folder's and the file's.
    MutexObject(int folder, std::string file, int fd) : folder_(folder), file_(std::move(file)), fd_(fd) {}

    ~MutexObject() override
    {
        if (fd_ >= 0 && !file_.empty()) {
            // The last holder removes the file; the guard keeps openers out meanwhile.
            const FolderGuard guard(folder_);
            if (guard.held() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                ::unlinkat(folder_, file_.c_str(), 0);
            }
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (folder_ >= 0) {
            ::close(folder_);
        }
    }

    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;

private:
    int folder_;
    std::string file_;
    int fd_;
};

/// Opens (and, when asked, creates) the named mutex's file in the folder (a descriptor) holding a
/// shared lock on it; -1 when it does not exist. `existed` tells whether another handle held it
/// already.
int openNamed(int folder, const std::string& file, bool create, bool& existed)
{
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::openat(folder, file.c_str(), flags, 0600);
    if (fd < 0) {
        setLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : fromErrno(errno));
        return -1;
    }
    // No holder can take the lock exclusively: only another guarded operation might, and the guard
    // is held.
    existed = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!existed && !create) {
        // A file left behind by holders that died: no such mutex.
        ::unlinkat(folder, file.c_str(), 0);
        ::close(fd);
        setLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        setLastError(fromErrno(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

/// The user's folder of named mutexes (mutexFolder), made sure of and held: a descriptor of it, the
/// caller's to close; -1 with the last error.
int heldMutexFolder(std::filesystem::path* path = nullptr)
{
    try {
        const uid_t user = ::geteuid();
        const std::string uid = std::to_string(user);
        std::filesystem::path base;
        const auto root = machineRoot();
        if (root) {
            base = *root / "runtime" / uid;
        } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
            base = std::filesystem::path(runtime) / "orv";
        } else {
            base = std::filesystem::path("/tmp") / ("orv-runtime-" + uid);
        }
        const auto folder = base / "mutexes";
        if (path != nullptr) {
            *path = folder;
        }
        if (const int held = ownedFolders().stillOwned(folder, user); held >= 0) {
            return held;
        }
        if (root) {
            std::error_code ignored;
            std::filesystem::create_directories(*root / "runtime", ignored);
        }
        // The folders of the user's are looked at and made through descriptors, one inside the
        // other, so that no link put at either name leads the look or what follows elsewhere.
        const int parent = ::open(base.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            setLastError(fromErrno(errno));
            return -1;
        }
        const int baseFolder = ownFolderAt(parent, base.filename().string());
        ::close(parent);
        if (baseFolder < 0) {
            return -1;
        }
        struct stat status {};
        const int held = ownFolderAt(baseFolder, "mutexes", &status);
        ::close(baseFolder);
        if (held < 0) {
            return -1;
        }
        return ownedFolders().remember(folder, held, status);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

Handle namedMutex(const std::string& name, bool create)
{
    const int folder = heldMutexFolder();
    if (folder < 0) {
        return NULL_HANDLE;
    }
    const std::string file = fileNameFor(name);
    bool existed = false;
    int fd = -1;
    {
        const FolderGuard guard(folder);
        if (!guard.held()) {
            ::close(folder);
            setLastError(guard.timedOut() ? ERROR_TIMEOUT : ERROR_ACCESS_DENIED);
            return NULL_HANDLE;
        }
        fd = openNamed(folder, file, create, existed);
    }
    if (fd < 0) {
        ::close(folder);
        return NULL_HANDLE;
    }
    const Handle handle = insertHandle(std::make_shared<MutexObject>(folder, file, fd));
    setLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

} // namespace

std::optional<std::filesystem::path> mutexFolder()
{
    try {
        std::filesystem::path path;
        const int held = heldMutexFolder(&path);
        if (held < 0) {
            return std::nullopt;
        }
        ::close(held);
        return path;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return std::nullopt;
    }
}

Handle createMutex(const SecurityAttributes*, bool initialOwner, const std::string& name) noexcept
{
    try {
        if (initialOwner) {
            setLastError(ERROR_NOT_SUPPORTED);
            return NULL_HANDLE;
        }
        if (name.empty()) {
            const Handle handle = insertHandle(std::make_shared<MutexObject>(-1, std::string(), -1));
            setLastError(ERROR_SUCCESS);
            return handle;
        }
        return namedMutex(name, true);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

Handle openMutex(std::uint32_t, bool, const std::string& name) noexcept
{
    try {
        if (name.empty()) {
            setLastError(ERROR_INVALID_PARAMETER);
            return NULL_HANDLE;
        }
        return namedMutex(name, false);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL_HANDLE;
    }
}

} // namespace oslayer
