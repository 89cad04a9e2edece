/*
 * Builds the message of the lock file errors in one place, so that LockFileError and LockFileOwned
 * read alike and are told apart by type in a catch clause; a root exception, where given, is
 * handed on to the base class.
 */
#include "platform/SingleInstanceErrors.h"

#include <fmt/format.h>

namespace holvex::single_instance {

namespace {

std::string lockFileMessage(const std::string& path, const std::string& reason)
{
    return fmt::format("Failed performing an operation on the lock file '{}': {}", path, reason);
}

} // namespace

LockFileError::LockFileError(const std::string& path, const std::string& reason)
    : SingleInstanceError(lockFileMessage(path, reason))
{
}

LockFileError::LockFileError(const std::string& path, const std::string& reason, const std::exception& rootException)
    : SingleInstanceError(rootException, lockFileMessage(path, reason))
{
}

LockFileOwned::LockFileOwned(const std::string& path, const std::string& reason)
    : SingleInstanceError(lockFileMessage(path, reason))
{
}

} // namespace holvex::single_instance
