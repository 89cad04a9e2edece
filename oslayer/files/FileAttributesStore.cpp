/*
 * Keeps small named strings with a file or folder, in an extended attribute where possible and
 * otherwise in one map shared by the whole process. The path functions send symbolic links
 * straight to the map; other entries reach it only after the host has refused the attribute. Reads
 * by path and by descriptor share one loop, and failures come back as errno values, leaving the
 * last error alone.
 */
#include "oslayer/files/FileAttributesStore.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

namespace oslayer::internals {
namespace {

struct MemoryStore {
    std::mutex mutex;
    // Keyed by device, inode and value name rather than by path, so a renamed file still finds its
    // values. Access needs the mutex.
    std::map<std::tuple<dev_t, ino_t, std::string>, std::string> values;
};

MemoryStore& memoryStore()
{
    static MemoryStore store;
    return store;
}

// Linux answers EPERM for user attributes on entries that are neither regular files nor folders.
// EACCES is left out on purpose: it is a denial, which must reach the caller.
bool usesMemoryStore(int error) { return error == ENOTSUP || error == EPERM; }

int writeExtendedAttribute(const std::string& path, const char* name, const std::optional<std::string>& value)
{
    const int result = value ? ::lsetxattr(path.c_str(), name, value->data(), value->size(), 0)
                             : ::lremovexattr(path.c_str(), name);
    // Removing a value that is not there counts as done, so forgetting twice succeeds.
    if (result == 0 || (!value && errno == ENODATA)) {
        return 0;
    }
    return errno;
}

int writeToMemory(const struct stat& info, const char* name, const std::optional<std::string>& value)
{
    MemoryStore& store = memoryStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto key = std::make_tuple(info.st_dev, info.st_ino, std::string(name));
    if (value) {
        store.values[key] = *value;
    } else {
        store.values.erase(key);
    }
    return 0;
}

std::optional<std::string> readFromMemory(const struct stat& info, const char* name)
{
    MemoryStore& store = memoryStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto found = store.values.find(std::make_tuple(info.st_dev, info.st_ino, std::string(name)));
    if (found == store.values.end()) {
        return std::nullopt;
    }
    return found->second;
}

/// Reads the value from the extended attribute that `get` reads (getxattr's contract), or from
/// memory where the file system keeps none; answers 0 or the errno value of the read.
template <typename Get>
int readKept(const struct stat& info, const char* name, std::optional<std::string>& value, Get&& get)
{
    // Cleared first, so that a failed read cannot leave the caller with an older value.
    value.reset();
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t length = get(buffer.data(), buffer.size());
        if (length >= 0) {
            // The length comes from the call, since the stored bytes carry no terminating zero.
            value = std::string(buffer.data(), static_cast<std::size_t>(length));
            return 0;
        }
        const int error = errno;
        // The buffer grows from 256 through 1024, 4096 and 16384 to 65536 bytes, the largest value
        // Linux allows; ERANGE at that size is returned as an error.
        if (error == ERANGE && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (usesMemoryStore(error)) {
            value = readFromMemory(info, name);
            return 0;
        }
        // Only "no such attribute" means nothing is kept: taking any other failure for that would
        // have a writer replace what is kept with defaults.
        return error == ENODATA ? 0 : error;
    }
}

} // namespace

int readKeptValue(const std::string& path, const struct stat& info, const char* name,
                  std::optional<std::string>& value)
{
    if (S_ISLNK(info.st_mode)) {
        value = readFromMemory(info, name);
        return 0;
    }
    return readKept(info, name, value, [&](char* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), name, buffer, size);
    });
}

// Has no link check of its own: the map is consulted only when fgetxattr reports that attributes
// are not taken.
int readKeptValueOf(int descriptor, const struct stat& info, const char* name, std::optional<std::string>& value)
{
    return readKept(info, name, value,
                    [&](char* buffer, std::size_t size) { return ::fgetxattr(descriptor, name, buffer, size); });
}

int writeKeptValue(const std::string& path, const struct stat& info, const char* name,
                   const std::optional<std::string>& value)
{
    if (S_ISLNK(info.st_mode)) {
        return writeToMemory(info, name, value);
    }
    int error = writeExtendedAttribute(path, name, value);
    // An owner's file with mode 0444 becomes 0644 for the second try and then gets 0444 back. The
    // mode put back is the one in `info`, so that status must be current. If the first chmod
    // fails, EACCES stands.
    if (error == EACCES && info.st_uid == ::geteuid()) {
        // The host asks for write permission, which the owner may lend itself for the moment.
        if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0) {
            error = writeExtendedAttribute(path, name, value);
            ::chmod(path.c_str(), info.st_mode & 07777);
        }
    }
    // Tested after the retry, so a refusal from either try leads to the map.
    if (usesMemoryStore(error)) {
        return writeToMemory(info, name, value);
    }
    return error;
}

} // namespace oslayer::internals
