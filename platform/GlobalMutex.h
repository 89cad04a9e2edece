#pragma once
// Named global mutexes as markers that an instance runs: a mutex is created and kept open for the
// instance's whole run; its existence tells other instances that it runs. It is never waited on or
// released: holding it open is the lock. The mutex is created with a null access list, so that
// every account may open it (on this host the layer keeps named mutexes per user whatever the
// descriptor says, oslayer/processes/Mutexes.h).
//
// A turn uses a named mutex the same way to let processes take turns at a short piece of work:
// whoever creates the mutex anew holds the turn until it closes its handle or ends, however it
// ends (the layer removes the mutex of a killed holder at once); the others poll until it is gone.

#include "foundation/AbortSignal.h"
#include "foundation/windows/InteractiveUser.h"
#include "oslayer/WinError.h"
#include "platform/SingleInstanceErrors.h"

#include <chrono>
#include <functional>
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

/// One process's (or thread's) turn under a named mutex. Of all the turns of one name, in any
/// processes of the user, at most one is held at a time. A turn is not reentrant: a second turn of
/// the same name waits for the first like any other, also in the same thread.
class GlobalMutexTurn {
public:
    enum class Outcome {
        /// The turn is this object's until it is destroyed.
        Held,
        /// Another holder kept the turn for the whole wait.
        Busy,
        /// The mutex could not be made at all (error()): nobody can be kept out.
        Failed,
        /// The wait was given up: the abort signal was raised while another held the turn.
        Abandoned,
    };

    /// Takes the turn of the named mutex, polling every few milliseconds for up to `wait` while
    /// another holds it; `onWait` is called once, before the first pause. A raised `abort` (when
    /// given) ends the wait within a poll; a turn that is free is taken whatever the signal says.
    GlobalMutexTurn(const std::string& name, std::chrono::milliseconds wait, const std::function<void()>& onWait = {},
                    const fundamentals::AbortSignal* abort = nullptr);

    GlobalMutexTurn(const GlobalMutexTurn&) = delete;
    GlobalMutexTurn& operator=(const GlobalMutexTurn&) = delete;

    Outcome outcome() const { return outcome_; }
    /// The layer's error when the outcome is Failed.
    oslayer::ErrorCode error() const { return error_; }

private:
    operating_system::UniqueHandle handle_;
    Outcome outcome_ = Outcome::Failed;
    oslayer::ErrorCode error_ = oslayer::ERROR_SUCCESS;
};

} // namespace holvex::single_instance
