#include "platform/GlobalMutex.h"

#include "foundation/InteractiveUser.h"
#include "oslayer/Mutexes.h"
#include "oslayer/Processes.h"

namespace holvex::single_instance {

namespace {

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
    // Default security: the mutex grants nothing to other users.
    operating_system::UniqueHandle handle(oslayer::createMutex(nullptr, false, name));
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
    const operating_system::UniqueHandle handle(oslayer::openMutex(oslayer::SYNCHRONIZE, false, name));
    return handle.isValid();
}

} // namespace holvex::single_instance
