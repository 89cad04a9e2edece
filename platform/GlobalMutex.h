#pragma once
// Named global mutexes as markers that an instance runs: a mutex is created and kept open for the
// instance's whole run; its existence tells other instances that it runs. It is never waited on or
// released: holding it open is the lock. The mutex is the user's alone: other accounts can neither
// see nor open it.

#include "platform/SingleInstanceErrors.h"

#include <memory>
#include <string>

namespace holvex::single_instance {

/// A held named mutex; destroying it closes the handle, which removes the named object once no
/// other handle refers to it.
class GlobalMutex {
public:
    virtual ~GlobalMutex();
};

/// Creates the named mutex (UTF-8 name). SingleInstanceError when it already exists ("Could not
/// lock global mutex '<name>', because it already exists.") or cannot be created.
std::unique_ptr<GlobalMutex> lockGlobalMutex(const std::string& name);

/// Whether a mutex of that name exists (held by any process of the user, this one included).
bool globalMutexExists(const std::string& name);

} // namespace holvex::single_instance
