#pragma once
// Named global mutexes as markers that an instance runs: a mutex is created and kept open for the
// instance's whole run; its existence tells other instances that it runs. It is never waited on or
// released: holding it open is the lock. The mutex is created with a null access list, so that
// every account may open it (on this host the layer keeps named mutexes per user whatever the
// descriptor says, oslayer/Mutexes.h).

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

/// Creates the named mutex (UTF-8 name) with a descriptor that lets everyone open it.
/// SingleInstanceError when it already exists ("Could not lock global mutex '<name>', because it
/// already exists."), when it cannot be created, or when the descriptor cannot be built ("Failed to
/// lock security descriptor for mutex '<name>' with error code <n>.", likewise "Failed to initialise
/// security descriptor ..." and "Failed to set security descriptor DACL ...").
std::unique_ptr<GlobalMutex> lockGlobalMutex(const std::string& name);

/// Whether a mutex of that name exists (held by any process of the user, this one included).
bool globalMutexExists(const std::string& name);

} // namespace holvex::single_instance
