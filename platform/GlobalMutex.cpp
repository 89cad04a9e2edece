/*
 * Tells a new named mutex from an existing one by the last error that createMutex leaves, since it
 * returns a valid handle in both cases. One route makes a single attempt, throws when the name is
 * taken and otherwise hands the open handle to the caller. The other repeats the attempt until the
 * name is free, the wait runs out or an abort is raised, and reports through an outcome instead of
 * throwing. In both, the lock lasts exactly as long as the stored handle stays open.
 */
#include "platform/GlobalMutex.h"

#include "foundation/windows/InteractiveUser.h"
#include "oslayer/processes/Mutexes.h"
#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/SecurityDescriptors.h"

#include <thread>

namespace holvex::single_instance {

namespace {

constexpr std::chrono::milliseconds turnPoll(2);

class WindowsGlobalMutex : public GlobalMutex {
public:
    explicit WindowsGlobalMutex(operating_system::UniqueHandle handle) : handle_(std::move(handle)) {}

private:
    operating_system::UniqueHandle handle_;
};

} // namespace

GlobalMutex::~GlobalMutex() = default;

std::unique_ptr<GlobalMutex> lockGlobalMutex(const std::string& name)
{
    // A descriptor with a null access list: every account may open the mutex, so that an instance
    // started elevated or by another user is still seen by the others' globalMutexExists.
    const auto failure = [&name](const char* what) {
        return SingleInstanceError(std::string(what) + name + "' with error code " +
                                   std::to_string(oslayer::getLastError()) + ".");
    };
    const operating_system::UniqueGlobalMemory block(
        oslayer::globalAlloc(oslayer::GMEM_MOVEABLE | oslayer::GMEM_ZEROINIT, oslayer::SECURITY_DESCRIPTOR_MIN_LENGTH));
    void* const descriptor = oslayer::globalLock(block.get());
    if (descriptor == nullptr) {
        throw failure("Failed to lock security descriptor for mutex '");
    }
    if (!oslayer::initializeSecurityDescriptor(descriptor, oslayer::SECURITY_DESCRIPTOR_REVISION)) {
        throw failure("Failed to initialise security descriptor for mutex '");
    }
    // The first flag marks the access list as present: a present but null list admits everyone,
    // while with false the null list would be ignored.
    if (!oslayer::setSecurityDescriptorDacl(descriptor, true, nullptr, false)) {
        throw failure("Failed to set security descriptor DACL for mutex '");
    }
    // The attributes only point at the descriptor, so the block has to outlive the createMutex
    // call.
    oslayer::SecurityAttributes attributes;
    attributes.securityDescriptor = descriptor;
    attributes.inheritHandle = false;

    operating_system::UniqueHandle handle(oslayer::createMutex(&attributes, false, name));
    // Read before anything else can overwrite it; a valid handle alone does not prove that the
    // mutex is new.
    const oslayer::ErrorCode error = oslayer::getLastError();
    if (!handle.isValid()) {
        throw SingleInstanceError("Could not lock global mutex '" + name + "' with error code" + std::to_string(error)
                                  + ".");
    }
    if (error == oslayer::ERROR_ALREADY_EXISTS) {
        handle.reset();
        throw SingleInstanceError("Could not lock global mutex '" + name + "', because it already exists.");
    }
    return std::make_unique<WindowsGlobalMutex>(std::move(handle));
}

bool globalMutexExists(const std::string& name)
{
    // The probe's handle closes on return, so a check does not keep a finished instance's mutex
    // alive.
    const operating_system::UniqueHandle handle(oslayer::openMutex(oslayer::SYNCHRONIZE, false, name));
    return handle.isValid();
}

GlobalMutexTurn::GlobalMutexTurn(const std::string& name, std::chrono::milliseconds wait,
                                 const std::function<void()>& onWait, const fundamentals::AbortSignal* abort)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool waited = false;
    for (;;) {
        operating_system::UniqueHandle handle(oslayer::createMutex(nullptr, false, name));
        const oslayer::ErrorCode error = oslayer::getLastError();
        // Ends at once without polling: TakeoverGuard goes on unguarded after this outcome, but
        // throws on Busy.
        if (!handle.isValid()) {
            outcome_ = Outcome::Failed;
            error_ = error;
            return;
        }
        if (error != oslayer::ERROR_ALREADY_EXISTS) {
            handle_ = std::move(handle);
            outcome_ = Outcome::Held;
            return;
        }
        // Closed before the pause: a waiter's handle must not keep the mutex alive for the others.
        handle.reset();
        if (abort != nullptr && abort->isAborted()) {
            outcome_ = Outcome::Abandoned;
            return;
        }
        // Checked after an attempt, so a zero wait still tries once and never calls onWait. With a
        // wait of 5 ms, attempts fall at about 0, 2, 4 and 6 ms, and the last one gives Busy.
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome_ = Outcome::Busy;
            return;
        }
        if (!waited && onWait) {
            onWait();
        }
        waited = true;
        std::this_thread::sleep_for(turnPoll);
    }
}

} // namespace holvex::single_instance
