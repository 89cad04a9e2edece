#include "oslayer/processes/Mutexes.h"

#include "oslayer/machine/MachineRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

namespace {

/// Makes a folder of the user's (0700) or checks an existing one; `found` gets its status.
bool ownFolder(const std::filesystem::path& folder, struct stat* found = nullptr)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastError(fromErrno(errno));
        return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        setLastError(fromErrno(errno));
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (found != nullptr) {
        *found = status;
    }
    return true;
}

/// The folder last made sure of, by identity. The same directory is still the user's alone later:
/// it lies in a folder of the user's own that no one else may change, so one look at it suffices.
class OwnedFolders {
public:
    bool stillOwned(const std::filesystem::path& folder, uid_t user)
    {
        const std::lock_guard lock(mutex_);
        struct stat status {};
        return folder == path_ && ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
               status.st_dev == device_ && status.st_ino == inode_ && status.st_uid == user &&
               (status.st_mode & 077) == 0;
    }

    void remember(const std::filesystem::path& folder, const struct stat& status)
    {
        const std::lock_guard lock(mutex_);
        path_ = folder;
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }

private:
    std::mutex mutex_;
    std::filesystem::path path_;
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

/// Holds the folder's guard lock for its lifetime.
class FolderGuard {
public:
    explicit FolderGuard(const std::filesystem::path& folder)
        : fd_(::open((folder / ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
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

private:
    int fd_;
};

class MutexObject : public KernelObject {
public:
    MutexObject(std::filesystem::path folder, std::filesystem::path file, int fd)
        : folder_(std::move(folder)), file_(std::move(file)), fd_(fd)
    {
    }

    ~MutexObject() override
    {
        if (fd_ < 0) {
            return;
        }
        if (!file_.empty()) {
            // The last holder removes the file; the guard keeps openers out meanwhile.
            const FolderGuard guard(folder_);
            if (guard.held() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                ::unlink(file_.c_str());
            }
        }
        ::close(fd_);
    }

    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    int fd_;
};

/// Opens (and, when asked, creates) the named mutex's file holding a shared lock on it; -1 when it
/// does not exist. `existed` tells whether another handle held it already.
int openNamed(const std::filesystem::path& file, bool create, bool& existed)
{
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) {
        setLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : fromErrno(errno));
        return -1;
    }
    // No holder can take the lock exclusively: only another guarded operation might, and the guard
    // is held.
    existed = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!existed && !create) {
        // A file left behind by holders that died: no such mutex.
        ::unlink(file.c_str());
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

Handle namedMutex(const std::string& name, bool create)
{
    const auto folder = mutexFolder();
    if (!folder) {
        return NULL_HANDLE;
    }
    const std::filesystem::path file = *folder / fileNameFor(name);
    const FolderGuard guard(*folder);
    if (!guard.held()) {
        setLastError(ERROR_ACCESS_DENIED);
        return NULL_HANDLE;
    }
    bool existed = false;
    const int fd = openNamed(file, create, existed);
    if (fd < 0) {
        return NULL_HANDLE;
    }
    const Handle handle = insertHandle(std::make_shared<MutexObject>(*folder, file, fd));
    setLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

} // namespace

std::optional<std::filesystem::path> mutexFolder()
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
        if (ownedFolders().stillOwned(folder, user)) {
            return folder;
        }
        if (root) {
            std::error_code ignored;
            std::filesystem::create_directories(*root / "runtime", ignored);
        }
        struct stat status {};
        if (!ownFolder(base) || !ownFolder(folder, &status)) {
            return std::nullopt;
        }
        ownedFolders().remember(folder, status);
        return folder;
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
            const Handle handle = insertHandle(std::make_shared<MutexObject>(std::filesystem::path(), std::filesystem::path(), -1));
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
