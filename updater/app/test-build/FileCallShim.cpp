// Test support only (FileCallShim.h says what it does). The C library's headers that declare these
// calls are kept out, so that nothing they rename or attach collides with the definitions below;
// the constants come from the kernel's headers, and every real call is made by number.

#include "updater/app/test-build/FileCallShim.h"

#include <linux/fcntl.h>
#include <linux/stat.h>

#include <asm/unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// Takes over the program's calls that write, open, remove, rename, link, create or flush files,
// passes them on and looks at their results. Until armFileCallShim has read the environment,
// nothing is recorded or failed. It then sets the state the wrappers share: the descriptor of the
// order file and the text whose write is to fail. Most wrappers look up their next definition
// once, in a function static, and hand the call to a helper that makes it and, if it succeeded
// while recording is on, appends one line. write applies the failure itself, and syncfs records
// without a helper.
extern "C" long syscall(long number, ...) noexcept;
extern "C" void* dlsym(void* handle, const char* name) noexcept;

namespace {

/// The next definition of a call after this program's own: a preloaded test library's, or else the
/// C library's (dlsym's RTLD_NEXT).
template <typename Function>
Function nextDefinition(const char* name)
{
    // The handle -1 is the value of RTLD_NEXT, spelled out here because the header that defines it
    // is not included. The search starts after the object that calls dlsym, so a wrapper does not
    // find itself.
    return reinterpret_cast<Function>(dlsym(reinterpret_cast<void*>(-1L), name));
}

// The descriptor the lines go to; -1 means recording is off. It is set from the start, so calls
// made before arming find a valid state.
std::atomic<int> orderFile{-1};
std::atomic<bool> failWriteArmed{false};
// Read only once failWriteArmed is seen true, so it has to be filled in before that flag is set.
std::string failWriteText;

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// The folder an open descriptor stands for, or empty.
std::string pathOfDescriptor(int descriptor)
{
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char buffer[4096];
    // readlinkat puts no zero byte at the end, so the string is built from the returned length. A
    // descriptor that is not open gives -1 and so an empty path.
    const long length = syscall(__NR_readlinkat, AT_FDCWD, link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

bool isFolder(int descriptor)
{
    struct statx information {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no path has to be
    // looked up again.
    return syscall(__NR_statx, descriptor, "", AT_EMPTY_PATH, STATX_TYPE, &information) == 0 &&
           (information.stx_mode & 0170000) == 0040000; // the type bits say: a folder
}

/// The absolute path, its folder without links (as far as that folder exists).
std::string fullPath(int folderDescriptor, const char* path)
{
    if (path == nullptr) {
        return {};
    }
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        std::string base;
        // A relative path starts at the current folder for AT_FDCWD, otherwise at the folder the
        // descriptor stands for. An absolute path ignores the descriptor, as the system calls do.
        if (folderDescriptor == AT_FDCWD) {
            char buffer[4096];
            if (syscall(__NR_getcwd, buffer, sizeof buffer) > 0) {
                base = buffer;
            }
        } else {
            base = pathOfDescriptor(folderDescriptor);
        }
        full = base + "/" + full;
    }
    // Without this, "/tmp/a/" would split into the folder "/tmp/a" and an empty name. The size
    // check keeps "/" itself.
    while (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    // Only the folder part is resolved, since the last name may be gone or may itself be a link
    // that the call changes, not its target. With /tmp/l a link to /data, "/tmp/l/x" splits into
    // "/tmp/l" and "/x" and gives "/data/x".
    const std::size_t slash = full.find_last_of('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        const std::string canonical = real;
        std::free(real);
        // A canonical folder of "/" is dropped because the rest already begins with a slash: "/x"
        // stays "/x" and does not become "//x".
        return (canonical == "/" ? "" : canonical) + full.substr(slash);
    }
    return full;
}

void record(const std::string& line)
{
    const int file = orderFile.load();
    if (file >= 0) {
        const std::string text = line + "\n";
        // Written by number, so the line does not pass through the write defined below, where it
        // could set off the armed failure. Text and line end go out in one call on a descriptor
        // opened for appending, which keeps lines of different threads apart.
        syscall(__NR_write, file, text.data(), text.size());
    }
}

bool recording()
{
    return orderFile.load() >= 0;
}

bool exists(int folderDescriptor, const char* path)
{
    // Mode 0 asks only whether the path is there, not whether it may be read or written.
    return syscall(__NR_faccessat, folderDescriptor, path, 0) == 0;
}

int openAt(int folderDescriptor, const char* path, int flags, unsigned mode)
{
    // O_TMPFILE consists of several bits and shares one with O_DIRECTORY, so it is compared whole.
    // The file it makes has no name and so is no change to a folder.
    const bool creates = (flags & O_CREAT) != 0 && (flags & O_TMPFILE) != O_TMPFILE;
    // Has to be asked before the open, because afterwards the name is there either way. O_CREAT on
    // a file that already exists changes no name and gives no line.
    const bool existed = creates && recording() && exists(folderDescriptor, path);
    static const auto next = nextDefinition<int (*)(int, const char*, int, ...)>("openat");
    const int result = next != nullptr ? next(folderDescriptor, path, flags, mode)
                                       : static_cast<int>(syscall(__NR_openat, folderDescriptor, path, flags, mode));
    if (result >= 0 && creates && recording() && !existed) {
        record("create\t" + fullPath(folderDescriptor, path));
    }
    return result;
}

unsigned modeOf(int flags, va_list& arguments)
{
    // The mode argument may be read only when the flags call for it; a caller that creates nothing
    // need not pass one, and reading it then is undefined.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, unsigned) : 0;
}

// Each call below goes on to its next definition (`next`, null only when there is none: then the
// system call by number), and records what it changed.

template <typename Call>
int unlinkAt(int folderDescriptor, const char* path, int flags, Call next)
{
    // The path is worked out before the call, so the line names the folder as the call found it.
    const std::string full = recording() ? fullPath(folderDescriptor, path) : std::string();
    const int result = next();
    if (result == 0 && recording()) {
        record(((flags & AT_REMOVEDIR) != 0 ? "rmdir\t" : "unlink\t") + full);
    }
    return result;
}

template <typename Call>
int renameAt(int oldFolder, const char* oldPath, int newFolder, const char* newPath, Call next)
{
    const std::string from = recording() ? fullPath(oldFolder, oldPath) : std::string();
    const std::string to = recording() ? fullPath(newFolder, newPath) : std::string();
    const int result = next();
    if (result == 0 && recording()) {
        record("rename\t" + from + "\t" + to);
    }
    return result;
}

/// A call that makes a new name ("link" or "mkdir").
template <typename Call>
int namingAt(const char* change, int folder, const char* path, Call next)
{
    const int result = next();
    if (result == 0 && recording()) {
        // Only the folder of the new name is resolved, so a new link is recorded under its own
        // name.
        record(std::string(change) + "\t" + fullPath(folder, path));
    }
    return result;
}

int flushed(int descriptor, int (*next)(int), long number)
{
    const int result = next != nullptr ? next(descriptor) : static_cast<int>(syscall(number, descriptor));
    // Flushes of ordinary files are passed on but leave no line; only a folder's flush bears on
    // the order of name changes.
    if (result == 0 && recording() && isFolder(descriptor)) {
        record("flush\t" + pathOfDescriptor(descriptor));
    }
    return result;
}

} // namespace

namespace test_build {

void armFileCallShim()
{
    failWriteText = environmentValue("ORV_TEST_FAIL_WRITE");
    // Set after the text, so a thread that sees the flag also sees the whole text. An empty text
    // leaves it off, as it would match any write.
    failWriteArmed = !failWriteText.empty();
    const std::string order = environmentValue("ORV_TEST_DISK_ORDER_FILE");
    if (!order.empty()) {
        // A failed open gives -1, which leaves recording off. O_APPEND keeps lines already in the
        // file, and O_CLOEXEC keeps the descriptor from programs this one executes.
        orderFile = static_cast<int>(
            syscall(__NR_openat, AT_FDCWD, order.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
}

} // namespace test_build

extern "C" {

long write(int descriptor, const void* buffer, unsigned long count)
{
    static const auto next = nextDefinition<long (*)(int, const void*, unsigned long)>("write");
    const long written =
        next != nullptr ? next(descriptor, buffer, count) : syscall(__NR_write, descriptor, buffer, count);
    // Only the bytes that were really written are searched, so a text split over two writes is not
    // found. The exchange comes last: earlier, a write without the text would use up the failure.
    // If two threads match at once, only one gets true back and fails. With the text "abc",
    // writing "xabcx" puts 5 bytes in the file but returns -1; the same write again returns 5.
    if (written > 0 && failWriteArmed.load() &&
        ::memmem(buffer, static_cast<std::size_t>(written), failWriteText.data(), failWriteText.size()) != nullptr &&
        failWriteArmed.exchange(false)) {
        errno = EIO;
        return -1;
    }
    return written;
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = modeOf(flags, arguments);
    va_end(arguments);
    // The four open calls all go on as openat; AT_FDCWD makes a relative path start at the current
    // folder, as open does.
    return openAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const unsigned mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt(folder, path, flags, mode);
}

int unlink(const char* path) noexcept
{
    static const auto next = nextDefinition<int (*)(const char*)>("unlink");
    return unlinkAt(AT_FDCWD, path, 0, [&] {
        // The fallback uses unlinkat because newer Linux architectures, such as arm64, have no
        // system call number for plain unlink. rmdir, rename, link and mkdir fall back to their
        // folder-relative forms likewise.
        return next != nullptr ? next(path) : static_cast<int>(syscall(__NR_unlinkat, AT_FDCWD, path, 0));
    });
}

int unlinkat(int folder, const char* path, int flags) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char*, int)>("unlinkat");
    return unlinkAt(folder, path, flags, [&] {
        return next != nullptr ? next(folder, path, flags)
                               : static_cast<int>(syscall(__NR_unlinkat, folder, path, flags));
    });
}

int rmdir(const char* path) noexcept
{
    static const auto next = nextDefinition<int (*)(const char*)>("rmdir");
    // AT_REMOVEDIR makes the helper write "rmdir" instead of "unlink"; the next definition is
    // still called without flags.
    return unlinkAt(AT_FDCWD, path, AT_REMOVEDIR, [&] {
        return next != nullptr ? next(path) : static_cast<int>(syscall(__NR_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
    });
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = nextDefinition<int (*)(const char*, const char*)>("rename");
    return renameAt(AT_FDCWD, from, AT_FDCWD, to, [&] {
        return next != nullptr ? next(from, to)
                               : static_cast<int>(syscall(__NR_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
    });
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char*, int, const char*)>("renameat");
    return renameAt(fromFolder, from, toFolder, to, [&] {
        // renameat2 with flags 0 does the same as renameat.
        return next != nullptr ? next(fromFolder, from, toFolder, to)
                               : static_cast<int>(syscall(__NR_renameat2, fromFolder, from, toFolder, to, 0));
    });
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return renameAt(fromFolder, from, toFolder, to, [&] {
        return next != nullptr ? next(fromFolder, from, toFolder, to, flags)
                               : static_cast<int>(syscall(__NR_renameat2, fromFolder, from, toFolder, to, flags));
    });
}

int link(const char* existing, const char* newName) noexcept
{
    static const auto next = nextDefinition<int (*)(const char*, const char*)>("link");
    return namingAt("link", AT_FDCWD, newName, [&] {
        return next != nullptr ? next(existing, newName)
                               : static_cast<int>(syscall(__NR_linkat, AT_FDCWD, existing, AT_FDCWD, newName, 0));
    });
}

int linkat(int existingFolder, const char* existing, int newFolder, const char* newName, int flags) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char*, int, const char*, int)>("linkat");
    // The folder passed on is the new name's, since the existing name stays as it was.
    return namingAt("link", newFolder, newName, [&] {
        return next != nullptr ? next(existingFolder, existing, newFolder, newName, flags)
                               : static_cast<int>(
                                     syscall(__NR_linkat, existingFolder, existing, newFolder, newName, flags));
    });
}

int mkdir(const char* path, unsigned mode) noexcept
{
    static const auto next = nextDefinition<int (*)(const char*, unsigned)>("mkdir");
    return namingAt("mkdir", AT_FDCWD, path, [&] {
        return next != nullptr ? next(path, mode) : static_cast<int>(syscall(__NR_mkdirat, AT_FDCWD, path, mode));
    });
}

int mkdirat(int folder, const char* path, unsigned mode) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char*, unsigned)>("mkdirat");
    return namingAt("mkdir", folder, path, [&] {
        return next != nullptr ? next(folder, path, mode) : static_cast<int>(syscall(__NR_mkdirat, folder, path, mode));
    });
}

int fsync(int descriptor)
{
    static const auto next = nextDefinition<int (*)(int)>("fsync");
    return flushed(descriptor, next, __NR_fsync);
}

int fdatasync(int descriptor)
{
    static const auto next = nextDefinition<int (*)(int)>("fdatasync");
    return flushed(descriptor, next, __NR_fdatasync);
}

int syncfs(int descriptor) noexcept
{
    static const auto next = nextDefinition<int (*)(int)>("syncfs");
    const int result = next != nullptr ? next(descriptor) : static_cast<int>(syscall(__NR_syncfs, descriptor));
    // Recorded whatever the descriptor stands for, without a path, because syncfs flushes the
    // whole file system that holds it.
    if (result == 0 && recording()) {
        record("sync");
    }
    return result;
}

} // extern "C"
