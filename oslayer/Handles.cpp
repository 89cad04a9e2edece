#include "oslayer/Handles.h"

#include <mutex>
#include <unordered_map>

namespace oslayer {

KernelObject::~KernelObject() = default;

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Handle values are multiples of 4 as on Windows and are not reused while the process runs.
    std::uintptr_t next = 4;
};

HandleTable& table()
{
    static HandleTable handles;
    return handles;
}

} // namespace

Handle insertHandle(std::shared_ptr<KernelObject> object)
{
    auto& handles = table();
    std::lock_guard<std::mutex> lock(handles.mutex);
    const std::uintptr_t value = handles.next;
    handles.next += 4;
    handles.objects.emplace(value, std::move(object));
    return Handle{value};
}

std::shared_ptr<KernelObject> lookupHandle(Handle handle)
{
    auto& handles = table();
    std::lock_guard<std::mutex> lock(handles.mutex);
    const auto found = handles.objects.find(static_cast<std::uintptr_t>(handle));
    if (found == handles.objects.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

bool closeHandle(Handle handle) noexcept
{
    if (handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    std::shared_ptr<KernelObject> object;
    {
        auto& handles = table();
        std::lock_guard<std::mutex> lock(handles.mutex);
        const auto found = handles.objects.find(static_cast<std::uintptr_t>(handle));
        if (found == handles.objects.end()) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        object = std::move(found->second);
        handles.objects.erase(found);
    }
    // The object is destroyed outside the lock: a destructor may itself use handles.
    object.reset();
    return true;
}

std::size_t openHandleCount()
{
    auto& handles = table();
    std::lock_guard<std::mutex> lock(handles.mutex);
    return handles.objects.size();
}

} // namespace oslayer
