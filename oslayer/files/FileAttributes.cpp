/*
 * Builds Windows attribute words from two sources, the type the host reports for an entry and the
 * few bits kept with it, and also reads and sets the host's permission bits. Calls that take a
 * path start with findEntry and reuse the status it brought back. The two setters then pass that
 * result through trustFoundEntry and stop at a refusal before changing anything. Outcomes are
 * reported through the last error, success included, except in the helpers that hand back a plain
 * value.
 */
#include "oslayer/files/FileAttributes.h"

#include "oslayer/files/DiskSync.h"
#include "oslayer/files/FileAttributesStore.h"
#include "oslayer/files/FileNamesInternal.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {
namespace {

// Bits already stored on disk are found by this exact name, so changing it would make them read as
// none.
constexpr const char* attributeName = "user.orv.attributes";
// Applied on reading as well as on writing, so a stored value can never supply the directory or
// reparse-point bit.
constexpr std::uint32_t keptBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The value is decimal text: "35" is 0x23, read-only, hidden and archive. Nothing kept, or text
// that does not start with a number, gives 0.
std::uint32_t keptBitsOf(const std::optional<std::string>& text)
{
    return text ? static_cast<std::uint32_t>(std::strtoul(text->c_str(), nullptr, 10)) & keptBits : 0;
}

/// The attributes from the kept bits and the entry's kind.
std::uint32_t attributesOf(std::uint32_t kept, bool folder, bool link)
{
    std::uint32_t attributes = kept;
    if (link) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (folder) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    // The normal bit only ever stands alone: a plain file with no kept bits gives 0x80, a folder
    // with none gives 0x10.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

/// Stores the bits; answers 0 or an errno value.
int writeKeptBits(const std::string& path, const struct stat& info, std::uint32_t bits)
{
    // Zero removes the value instead of storing "0", so cleared bits leave nothing behind on the
    // entry.
    return internals::writeKeptValue(path, info, attributeName,
                                    bits == 0 ? std::nullopt : std::optional<std::string>(std::to_string(bits)));
}

} // namespace

// Asks about the parent with stat, so a link to a folder counts as a folder, while a parent that
// is a file gives ERROR_PATH_NOT_FOUND.
std::uint32_t notFoundError(const std::string& path) noexcept
{
    struct stat info {};
    return ::stat(internals::folderOf(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                                         : ERROR_PATH_NOT_FOUND;
}

// Each call takes the entry's status from the search that found its name, which asked for it.

std::uint32_t getFileAttributes(const std::string& pathAsGiven) noexcept
{
    const internals::FoundEntry entry = internals::findEntry(pathAsGiven);
    if (entry.error != 0) {
        setLastError(internals::notFoundErrorOf(entry));
        return INVALID_FILE_ATTRIBUTES;
    }
    setLastError(ERROR_SUCCESS);
    return internals::attributesOfFound(entry);
}

namespace internals {

std::uint32_t attributesOfFound(const FoundEntry& entry)
{
    bool folder = S_ISDIR(entry.info.st_mode);
    if (S_ISLNK(entry.info.st_mode)) {
        struct stat target {};
        // stat follows the link here: a link to a folder gets 0x410, while one whose target is
        // missing or is a file gets 0x400, plus any kept bits.
        folder = ::stat(entry.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    std::optional<std::string> kept;
    readKeptValue(entry.path, entry.info, attributeName, kept); // bits that cannot be read count as none
    return attributesOf(keptBitsOf(kept), folder, S_ISLNK(entry.info.st_mode));
}

} // namespace internals

bool setFileAttributes(const std::string& pathAsGiven, std::uint32_t attributes) noexcept
{
    const internals::FoundEntry entry = internals::findEntry(pathAsGiven);
    internals::TrustedPath trusted;
    if (const ErrorCode refusal = internals::trustFoundEntry(trusted, entry); refusal != ERROR_SUCCESS) {
        setLastError(refusal);
        return false;
    }
    // Masking turns 0x82 into 0x2 and FILE_ATTRIBUTE_NORMAL into 0, which removes the kept value.
    const int error = writeKeptBits(trusted.path(), entry.info, attributes & keptBits);
    if (error != 0) {
        setLastError(fromErrno(error));
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool copyFileAttributes(const std::string& from, const std::string& to) noexcept
{
    const std::uint32_t attributes = getFileAttributes(from);
    // A failed read stops here with its own last error and leaves the target untouched. Directory
    // and reparse-point bits of the source are dropped by the setter's mask.
    return attributes != INVALID_FILE_ATTRIBUTES && setFileAttributes(to, attributes);
}

bool getHostPermissions(const std::string& pathAsGiven, unsigned* permissions) noexcept
{
    if (permissions == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Where lstat fails, stat fails alike; only a link needs asking again, for its target.
    const internals::FoundEntry entry = internals::findEntry(pathAsGiven);
    if (entry.error != 0) {
        setLastError(internals::notFoundErrorOf(entry));
        return false;
    }
    struct stat info = entry.info;
    // For a link, this call overwrites the link's own status with that of its target, whose mode
    // is the one reported.
    if (S_ISLNK(info.st_mode) && ::stat(entry.path.c_str(), &info) != 0) {
        // Copied at once, because the calls that follow may change errno.
        const int error = errno;
        setLastError(error == ENOENT ? notFoundError(entry.path) : fromErrno(error));
        return false;
    }
    *permissions = static_cast<unsigned>(info.st_mode & 07777);
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setHostPermissions(const std::string& pathAsGiven, unsigned permissions) noexcept
{
    // Where lstat fails, chmod fails alike.
    const internals::FoundEntry entry = internals::findEntry(pathAsGiven);
    internals::TrustedPath trusted;
    if (const ErrorCode refusal = internals::trustFoundEntry(trusted, entry); refusal != ERROR_SUCCESS) {
        setLastError(refusal);
        return false;
    }
    // Where links may not lead the process, not even one at the name does (chmod would follow it).
    const int error = internals::redirectionTrustEnforced()
                          ? internals::changeMode(trusted.path(), permissions)
                          : (::chmod(entry.path.c_str(), static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : errno);
    // ELOOP means a refused link only while the policy is enforced; otherwise it is an ordinary
    // chmod failure and is translated below.
    if (error == ELOOP && internals::redirectionTrustEnforced()) {
        setLastError(internals::refuseUntrustedMountPoint());
        return false;
    }
    if (error != 0) {
        setLastError(error == ENOENT ? notFoundError(entry.path) : fromErrno(error));
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

namespace internals {

// Sets no last error of its own. getFileInformationByHandle relies on the invalid value to fall
// back to the file type alone.
std::uint32_t attributesOfDescriptor(int descriptor) noexcept
{
    // Reading the kept value allocates memory; an exception leaving a noexcept function would end
    // the process.
    try {
        struct stat info {};
        if (::fstat(descriptor, &info) != 0) {
            return INVALID_FILE_ATTRIBUTES;
        }
        std::optional<std::string> kept;
        readKeptValueOf(descriptor, info, attributeName, kept); // as for a path
        return attributesOf(keptBitsOf(kept), S_ISDIR(info.st_mode), false);
    } catch (...) {
        return INVALID_FILE_ATTRIBUTES;
    }
}

} // namespace internals
} // namespace oslayer
