#pragma once
// The Windows read-only and hidden attributes of files and folders, whether a path is writable,
// and adding permission bits.

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::file_system {

/// The log channel of the changes made to files and folders.
inline constexpr std::string_view fileSystemChannel = "FileSystem";

/// A permission to add, by the value printed in log lines and errors.
enum class Permissions : std::uint32_t {
    Execute = 1,
    Write = 2,
    Read = 4,
};

/// The classes of users a permission is added for (a bit set).
enum class FileClass : std::uint32_t {
    Owner = 1,
    User = 2,
    Group = 4,
    Other = 8,
    All = 15,
};

/// The attribute word of the path; AttributeError when it cannot be read.
std::uint32_t getAttributes(const std::string& path);

/// Whether the read-only attribute is set; a failure is logged and answers false.
bool isReadOnly(const std::string& path);
/// Sets or clears the read-only attribute, leaving the other bits alone.
void setReadOnly(const std::string& path, bool readOnly);

/// Whether the hidden attribute is set; a failure is logged and answers false.
bool isHidden(const std::string& path);
/// Sets or clears the hidden attribute, leaving the other bits alone.
void setHidden(const std::string& path, bool hidden);

/// The owner may write (permission bits) and the read-only attribute is clear.
bool isWritable(const std::string& path);

/// Clears the read-only attribute and adds the owner's write permission (no one else's).
void makeWritable(const std::string& path);

/// Adds the permission for the classes to the path's permission bits. A read-only attribute is
/// cleared for the change and set again afterwards, on every exit.
void addFilePermissions(const std::string& path, Permissions permission, FileClass classes);

} // namespace holvex::file_system
