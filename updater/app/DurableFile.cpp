/*
 * Puts bytes and renames on disk in an order that a crash cannot turn into a half-written file.
 * Data is written and synced under a temporary name, then renamed, and last the folder is synced
 * so that the new name survives too. One process-wide switch governs both the data syncs and the
 * folder syncs.
 */
#include "updater/app/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orv::updater_components {

namespace {

std::atomic<bool> syncToDisk{true};

} // namespace

bool syncData(int descriptor)
{
    return !syncToDisk || ::fdatasync(descriptor) == 0;
}

bool writeAllAndSync(int descriptor, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: if 4 of 10 go through, the next round starts at
        // offset 4 and asks for 6.
        const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return syncData(descriptor);
}

void setSyncToDisk(bool enabled)
{
    syncToDisk = enabled;
}

std::string temporaryNameOf(const std::string& path)
{
    return path + ".tmp";
}

bool writeFileDurably(const std::string& path, const std::string& bytes)
{
    const std::string temporary = temporaryNameOf(path);
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = descriptor >= 0 && writeAllAndSync(descriptor, bytes);
    if (descriptor >= 0) {
        // The close stands first in the condition so that the descriptor is released even after a
        // failed write.
        written = ::close(descriptor) == 0 && written;
    }
    written = written && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        std::remove(temporary.c_str());
        return false;
    }
    syncFolder(std::filesystem::path(path).parent_path().string());
    return true;
}

void replaceFolder(const std::string& from, const std::string& to)
{
    std::error_code error;
    const bool standing = std::filesystem::exists(std::filesystem::symlink_status(to, error));
    // The exchange needs something at both names, and a plain rename cannot replace a folder that
    // has content.
    const int result = standing ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE)
                                : ::rename(from.c_str(), to.c_str());
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), "rename '" + from + "' to '" + to + "'");
    }
    syncFolder(std::filesystem::path(to).parent_path().string());
}

void syncFolder(const std::string& folder)
{
    // A bare file name such as "a.ini" has an empty parent path, which means the current folder
    // here.
    const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        if (syncToDisk) {
            ::fsync(descriptor);
        }
        ::close(descriptor);
    }
}

} // namespace orv::updater_components
