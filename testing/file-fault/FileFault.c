// Test support only: a library preloaded into a program (LD_PRELOAD) that makes one access to a
// chosen file fail with EIO: a read of its data unless asked for a write, a flush, a rename, an
// unlink or a look at its status (ORV_TEST_FAULT_CALL below). A read fails as a disk error or
// another program's byte-range lock makes a read of a file fail on Windows after the open
// succeeded. Each open of the file for its data, and each read of a descriptor so opened, is one
// access; they are counted in the order they happen, per process.
// A descriptor that only names the file (O_PATH), as the OS layer takes one before it opens the data
// through it ("/proc/self/fd/<n>"), is no access, but the open through it is.
//
//   ORV_TEST_FAULT_CALL=<call>       the accesses are instead the calls of one kind, failed before
//                                    they change anything (opens and reads then count none):
//                                    "write" or "fsync" (fdatasync too) of a descriptor whose file
//                                    has the name at the call (a file made unnamed and linked in
//                                    later counts once it is linked, by the name it was linked in
//                                    as), "rename" from or to the name,
//                                    "unlink" of the name, "stat" of the name (lstat, fstatat and
//                                    statx too: the looks the OS layer and std::filesystem take)
//   ORV_TEST_FAULT_FILE=<name>       the file's name (its last path segment, exactly), or the start
//                                    of the names of several followed by '*' (files made under
//                                    names of their own: "orv-settings-*")
//   ORV_TEST_FAULT_ARGUMENT=<text>   only in processes one of whose arguments is this text (for
//                                    instance "/updateStrategy=Move")
//   ORV_TEST_FAULT_AT=<N>            the N-th access fails (0 or absent: none does)
//   ORV_TEST_FAULT_COUNT_FILE=<path> after every access, the number of accesses so far is written
//                                    there, so a test learns how many points a run has

#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { watchedLimit = 4096 };

static atomic_int watching = -1; // -1 not decided yet, 0 no, 1 yes
enum { notWatched = 0, namesFile = 1, opensData = 2 };
static atomic_int watched[watchedLimit];
// Descriptors of files made unnamed and linked in under the file's name: the name a descriptor
// reads as stays the unnamed one ("#<inode> (deleted)") after the link.
static atomic_int linkedIn[watchedLimit];
static atomic_long accesses;

static const char* setting(const char* name)
{
    const char* value = getenv(name);
    return value != NULL && value[0] != '\0' ? value : NULL;
}

/// Whether this process takes part: a file is named, and the argument (when one is named) is one
/// of the process's.
static int decide(void)
{
    if (setting("ORV_TEST_FAULT_FILE") == NULL) {
        return 0;
    }
    const char* argument = setting("ORV_TEST_FAULT_ARGUMENT");
    if (argument == NULL) {
        return 1;
    }
    ssize_t (*realRead)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int descriptor = realOpen("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;
    }
    static char line[65536];
    size_t length = 0;
    ssize_t got;
    while (length < sizeof line - 1 && (got = realRead(descriptor, line + length, sizeof line - 1 - length)) > 0) {
        length += (size_t)got;
    }
    close(descriptor);
    line[length] = '\0';
    for (size_t at = 0; at < length; at += strlen(line + at) + 1) {
        if (strcmp(line + at, argument) == 0) {
            return 1;
        }
    }
    return 0;
}

/// The kinds of access that ORV_TEST_FAULT_CALL chooses from.
enum { readAccesses = 0, writeCalls, flushCalls, renameCalls, unlinkCalls, statCalls };
static atomic_int faultedKind = -1; // -1 not read yet

/// The kind of access counted and failed: reads unless ORV_TEST_FAULT_CALL names a call.
static int faulted(void)
{
    int kind = atomic_load(&faultedKind);
    if (kind < 0) {
        const char* call = setting("ORV_TEST_FAULT_CALL");
        kind = call == NULL                  ? readAccesses
               : strcmp(call, "write") == 0  ? writeCalls
               : strcmp(call, "fsync") == 0  ? flushCalls
               : strcmp(call, "rename") == 0 ? renameCalls
               : strcmp(call, "unlink") == 0 ? unlinkCalls
               : strcmp(call, "stat") == 0   ? statCalls
                                             : readAccesses;
        atomic_store(&faultedKind, kind);
    }
    return kind;
}

static int takesPart(void)
{
    int decided = atomic_load(&watching);
    if (decided < 0) {
        decided = decide();
        atomic_store(&watching, decided);
    }
    return decided;
}

static int namesTheFile(const char* path)
{
    const char* name = setting("ORV_TEST_FAULT_FILE");
    if (path == NULL || name == NULL) {
        return 0;
    }
    const char* last = strrchr(path, '/');
    const char* segment = last == NULL ? path : last + 1;
    const size_t length = strlen(name);
    if (name[length - 1] == '*') {
        return strncmp(segment, name, length - 1) == 0;
    }
    return strcmp(segment, name) == 0;
}

/// Counts one access; whether it is the one to fail.
static int accessFails(void)
{
    const long count = atomic_fetch_add(&accesses, 1) + 1;
    const char* countFile = setting("ORV_TEST_FAULT_COUNT_FILE");
    if (countFile != NULL) {
        int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        const int descriptor = realOpen(countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            char text[32];
            const int length = snprintf(text, sizeof text, "%ld\n", count);
            if (write(descriptor, text, (size_t)length) < 0) {
                // The count is lost; the run goes on.
            }
            close(descriptor);
        }
    }
    const char* failAt = setting("ORV_TEST_FAULT_AT");
    return failAt != NULL && atol(failAt) == count;
}

/// The descriptor that "/proc/self/fd/<n>" names; -1 for any other path.
static int descriptorNamedBy(const char* path)
{
    static const char prefix[] = "/proc/self/fd/";
    if (path == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    char* end = NULL;
    const long descriptor = strtol(path + sizeof prefix - 1, &end, 10);
    return end != path + sizeof prefix - 1 && *end == '\0' && descriptor >= 0 && descriptor < watchedLimit
               ? (int)descriptor
               : -1;
}

/// Whether the path is "/proc/self/fd/<n>" of a descriptor on the file.
static int reopensTheFile(const char* path)
{
    const int descriptor = descriptorNamedBy(path);
    return descriptor >= 0 && atomic_load(&watched[descriptor]) != notWatched;
}

static int opened(const char* path, int flags, int descriptor)
{
    if (descriptor >= 0 && descriptor < watchedLimit) {
        atomic_store(&watched[descriptor], notWatched);
        atomic_store(&linkedIn[descriptor], 0);
    }
    if (descriptor < 0 || !takesPart() || !(namesTheFile(path) || reopensTheFile(path))) {
        return descriptor;
    }
    const int kind = (flags & O_PATH) != 0 ? namesFile : opensData;
    if (kind == opensData && faulted() == readAccesses && accessFails()) {
        close(descriptor);
        errno = EIO;
        return -1;
    }
    if (descriptor < watchedLimit) {
        atomic_store(&watched[descriptor], kind);
    }
    return descriptor;
}

static int readFails(int descriptor)
{
    return faulted() == readAccesses && descriptor >= 0 && descriptor < watchedLimit
           && atomic_load(&watched[descriptor]) == opensData && accessFails();
}

/// Whether this call of the kind on a descriptor of the file, by the name it has now, is the one
/// to fail.
static int descriptorCallFails(int kind, int descriptor)
{
    if (faulted() != kind || !takesPart()) {
        return 0;
    }
    if (descriptor >= 0 && descriptor < watchedLimit && atomic_load(&linkedIn[descriptor])) {
        return accessFails();
    }
    char link[64];
    char name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length <= 0) {
        return 0;
    }
    name[length] = '\0';
    return namesTheFile(name) && accessFails();
}

/// Whether this call of the kind on the names is the one to fail.
static int namedCallFails(int kind, const char* path, const char* otherPath)
{
    return faulted() == kind && takesPart() && (namesTheFile(path) || namesTheFile(otherPath)) && accessFails();
}

static mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

#define ORV_FORWARD_OPEN(name)                                                                                 \
    int name(const char* path, int flags, ...)                                                                 \
    {                                                                                                          \
        static int (*real)(const char*, int, ...);                                                             \
        if (real == NULL) {                                                                                    \
            real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                                    \
        }                                                                                                      \
        va_list arguments;                                                                                     \
        va_start(arguments, flags);                                                                            \
        const mode_t mode = modeOf(flags, arguments);                                                          \
        va_end(arguments);                                                                                     \
        return opened(path, flags, real(path, flags, mode));                                                          \
    }

#define ORV_FORWARD_OPENAT(name)                                                                               \
    int name(int folder, const char* path, int flags, ...)                                                     \
    {                                                                                                          \
        static int (*real)(int, const char*, int, ...);                                                        \
        if (real == NULL) {                                                                                    \
            real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);                               \
        }                                                                                                      \
        va_list arguments;                                                                                     \
        va_start(arguments, flags);                                                                            \
        const mode_t mode = modeOf(flags, arguments);                                                          \
        va_end(arguments);                                                                                     \
        return opened(path, flags, real(folder, path, flags, mode));                                                  \
    }

ORV_FORWARD_OPEN(open)
ORV_FORWARD_OPEN(open64)
ORV_FORWARD_OPENAT(openat)
ORV_FORWARD_OPENAT(openat64)

int __open_2(const char* path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open64(path, flags);
}

int __openat_2(int folder, const char* path, int flags)
{
    return openat(folder, path, flags);
}

int __openat64_2(int folder, const char* path, int flags)
{
    return openat64(folder, path, flags);
}

int close(int descriptor)
{
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    if (descriptor >= 0 && descriptor < watchedLimit) {
        atomic_store(&watched[descriptor], notWatched);
        atomic_store(&linkedIn[descriptor], 0);
    }
    return real(descriptor);
}

/// Notes a descriptor of an unnamed file linked in under the file's name (through
/// "/proc/self/fd/<n>" or the descriptor itself with AT_EMPTY_PATH): its writes and flushes count
/// from then on, under that name.
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    static int (*real)(int, const char*, int, const char*, int);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    }
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0 && takesPart() && namesTheFile(to)) {
        const int descriptor = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0'
                                   ? fromFolder
                                   : descriptorNamedBy(from);
        if (descriptor >= 0 && descriptor < watchedLimit) {
            atomic_store(&linkedIn[descriptor], 1);
        }
    }
    return result;
}

ssize_t read(int descriptor, void* buffer, size_t count)
{
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    }
    if (readFails(descriptor)) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, buffer, count);
}

ssize_t __read_chk(int descriptor, void* buffer, size_t count, size_t size)
{
    (void)size;
    return read(descriptor, buffer, count);
}

ssize_t pread64(int descriptor, void* buffer, size_t count, off64_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    }
    if (readFails(descriptor)) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, buffer, count, offset);
}

ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset)
{
    return pread64(descriptor, buffer, count, offset);
}

ssize_t readv(int descriptor, const struct iovec* pieces, int count)
{
    static ssize_t (*real)(int, const struct iovec*, int);
    if (real == NULL) {
        real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "readv");
    }
    if (readFails(descriptor)) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, pieces, count);
}

ssize_t write(int descriptor, const void* buffer, size_t count)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    if (descriptorCallFails(writeCalls, descriptor)) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, buffer, count);
}

#define ORV_FORWARD_FLUSH(name)                                                                                \
    int name(int descriptor)                                                                                   \
    {                                                                                                          \
        static int (*real)(int);                                                                               \
        if (real == NULL) {                                                                                    \
            real = (int (*)(int))dlsym(RTLD_NEXT, #name);                                                      \
        }                                                                                                      \
        if (descriptorCallFails(flushCalls, descriptor)) {                                                   \
            errno = EIO;                                                                                       \
            return -1;                                                                                         \
        }                                                                                                      \
        return real(descriptor);                                                                               \
    }

ORV_FORWARD_FLUSH(fsync)
ORV_FORWARD_FLUSH(fdatasync)

int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    if (real == NULL) {
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    }
    if (namedCallFails(renameCalls, from, to)) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    }
    if (namedCallFails(renameCalls, from, to)) {
        errno = EIO;
        return -1;
    }
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    }
    if (namedCallFails(renameCalls, from, to)) {
        errno = EIO;
        return -1;
    }
    return real(fromFolder, from, toFolder, to, flags);
}

int unlink(const char* path)
{
    static int (*real)(const char*);
    if (real == NULL) {
        real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    }
    if (namedCallFails(unlinkCalls, path, NULL)) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

int unlinkat(int folder, const char* path, int flags)
{
    static int (*real)(int, const char*, int);
    if (real == NULL) {
        real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    }
    if (namedCallFails(unlinkCalls, path, NULL)) {
        errno = EIO;
        return -1;
    }
    return real(folder, path, flags);
}

#define ORV_FORWARD_STAT(name, type)                                                                           \
    int name(const char* path, struct type* status)                                                           \
    {                                                                                                          \
        static int (*real)(const char*, struct type*);                                                         \
        if (real == NULL) {                                                                                    \
            real = (int (*)(const char*, struct type*))dlsym(RTLD_NEXT, #name);                                \
        }                                                                                                      \
        if (namedCallFails(statCalls, path, NULL)) {                                                           \
            errno = EIO;                                                                                       \
            return -1;                                                                                         \
        }                                                                                                      \
        return real(path, status);                                                                             \
    }

#define ORV_FORWARD_FSTATAT(name, type)                                                                        \
    int name(int folder, const char* path, struct type* status, int flags)                                    \
    {                                                                                                          \
        static int (*real)(int, const char*, struct type*, int);                                               \
        if (real == NULL) {                                                                                    \
            real = (int (*)(int, const char*, struct type*, int))dlsym(RTLD_NEXT, #name);                      \
        }                                                                                                      \
        if (namedCallFails(statCalls, path, NULL)) {                                                           \
            errno = EIO;                                                                                       \
            return -1;                                                                                         \
        }                                                                                                      \
        return real(folder, path, status, flags);                                                              \
    }

ORV_FORWARD_STAT(stat, stat)
ORV_FORWARD_STAT(stat64, stat64)
ORV_FORWARD_STAT(lstat, stat)
ORV_FORWARD_STAT(lstat64, stat64)
ORV_FORWARD_FSTATAT(fstatat, stat)
ORV_FORWARD_FSTATAT(fstatat64, stat64)

int statx(int folder, const char* path, int flags, unsigned mask, struct statx* status)
{
    static int (*real)(int, const char*, int, unsigned, struct statx*);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, unsigned, struct statx*))dlsym(RTLD_NEXT, "statx");
    }
    if (namedCallFails(statCalls, path, NULL)) {
        errno = EIO;
        return -1;
    }
    return real(folder, path, flags, mask, status);
}
