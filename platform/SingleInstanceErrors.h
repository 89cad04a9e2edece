#pragma once
// The errors of the single-instance guard, its lock files and its global mutexes.

#include "foundation/TracedError.h"

#include <exception>
#include <string>

namespace holvex::single_instance {

class SingleInstanceError : public error_handling::TracedError {
public:
    explicit SingleInstanceError(const std::string& message) : TracedError(message) {}
    SingleInstanceError(const std::exception& rootException, const std::string& message)
        : TracedError(rootException, message)
    {
    }
};

/// "Failed performing an operation on the lock file '<path>': <reason>"
class LockFileError : public SingleInstanceError {
public:
    LockFileError(const std::string& path, const std::string& reason);
    LockFileError(const std::string& path, const std::string& reason, const std::exception& rootException);
};

/// The lock file belongs to a running instance (or to this process); same message form.
class LockFileOwned : public SingleInstanceError {
public:
    LockFileOwned(const std::string& path, const std::string& reason);
};

} // namespace holvex::single_instance
