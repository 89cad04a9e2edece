#include "foundation/windows/FileAttributes.h"

#include "foundation/files/Path.h"
#include "foundation/ScopedAction.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/WinError.h"

#include <QFile>
#include <QString>

#include <exception>

namespace holvex::file_system {
namespace {

/// The host's permission bits of a permission for the chosen classes: the owner's (and the user's,
/// which is the owner on this host) three bits, the group's and the others'.
unsigned permissionMask(Permissions permission, FileClass classes)
{
    const auto value = static_cast<std::uint32_t>(permission) & 0x7;
    const auto selected = static_cast<std::uint32_t>(classes);
    unsigned mask = 0;
    if (selected & (static_cast<std::uint32_t>(FileClass::Owner) | static_cast<std::uint32_t>(FileClass::User))) {
        mask |= value << 6;
    }
    if (selected & static_cast<std::uint32_t>(FileClass::Group)) {
        mask |= value << 3;
    }
    if (selected & static_cast<std::uint32_t>(FileClass::Other)) {
        mask |= value;
    }
    return mask;
}

/// The AttributeError of a permission change the layer refused.
AttributeError permissionError(const std::string& path, std::uint32_t value)
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return AttributeError(path, fmt::format("Could not add permissions '{:#x}': {} (code: {})", value,
                                            oslayer::errorMessage(error), error));
}

void setAttributeBit(const std::string& path, std::uint32_t bit, bool wanted, const char* failureReason,
                     bool logChange)
{
    const std::uint32_t attributes = getAttributes(path);
    if (((attributes & bit) != 0) == wanted) {
        return;
    }
    const std::uint32_t changed = wanted ? (attributes | bit) : (attributes & ~bit);
    if (!oslayer::setFileAttributes(path, changed)) {
        throw AttributeError(path, failureReason + std::to_string(oslayer::getLastError()) + ".");
    }
    if (logChange) {
        logging::logChannelInformation(fileSystemChannel, "The file '{}' read-only flag was {}set.", path, wanted ? "" : "un");
    }
}

} // namespace

std::uint32_t getAttributes(const std::string& path)
{
    const std::uint32_t attributes = oslayer::getFileAttributes(path);
    if (attributes == oslayer::INVALID_FILE_ATTRIBUTES) {
        throw AttributeError(path, "Could not get the current attributes, error code: " +
                                       std::to_string(oslayer::getLastError()) + ".");
    }
    return attributes;
}

bool isReadOnly(const std::string& path)
{
    try {
        return (getAttributes(path) & oslayer::FILE_ATTRIBUTE_READONLY) != 0;
    } catch (const std::exception& error) {
        logging::logError("Failed to determine read-only attribute, defaulting to false. {}", error.what());
        return false;
    }
}

void setReadOnly(const std::string& path, bool readOnly)
{
    setAttributeBit(path, oslayer::FILE_ATTRIBUTE_READONLY, readOnly, "Could not set read-only attribute, error code: ",
                    true);
}

bool isHidden(const std::string& path)
{
    try {
        return (getAttributes(path) & oslayer::FILE_ATTRIBUTE_HIDDEN) != 0;
    } catch (const std::exception& error) {
        logging::logError("Failed to get hidden attribute. {}", error.what());
        return false;
    }
}

void setHidden(const std::string& path, bool hidden)
{
    setAttributeBit(path, oslayer::FILE_ATTRIBUTE_HIDDEN, hidden, "Could not set hidden attribute, error code: ", false);
}

bool isWritable(const std::string& path)
{
    return QFile::permissions(QString::fromStdString(path)).testFlag(QFile::WriteOwner) && !isReadOnly(path);
}

void makeWritable(const std::string& path)
{
    setReadOnly(path, false);
    // The owner's write permission only: the group and others keep what they had, so a folder
    // that a removal leaves behind is no more open than before.
    addFilePermissions(path, Permissions::Write, FileClass::Owner);
    logging::logChannelInformation(fileSystemChannel, "The file '{}' is now {}writable by its owner.", path, "");
}

void addFilePermissions(const std::string& path, Permissions permission, FileClass classes)
{
    const bool wasReadOnly = isReadOnly(path);
    if (wasReadOnly) {
        setReadOnly(path, false);
    }
    const fundamentals::ScopedAction restore("Restore Read Only Attribute", [path, wasReadOnly] {
        if (wasReadOnly) {
            setReadOnly(path, true);
        }
    });

    const auto value = static_cast<std::uint32_t>(permission);
    const unsigned mask = permissionMask(permission, classes);
    // Read and changed through the layer, which refuses a link on the way where the process asks
    // it to: an elevated program never changes what a link leads to.
    unsigned current = 0;
    if (!oslayer::getHostPermissions(path, &current)) {
        throw permissionError(path, value);
    }
    if ((current & mask) == mask) {
        logging::logChannelInformation(fileSystemChannel, "File '{}' already has the requested permissions ({:#x}) set.", path,
                                       value);
        return;
    }
    if (!oslayer::setHostPermissions(path, current | mask)) {
        throw permissionError(path, value);
    }
    logging::logChannelInformation(fileSystemChannel, "Added permissions '{:#x}' on file '{}'.", value, path);
}

} // namespace holvex::file_system
