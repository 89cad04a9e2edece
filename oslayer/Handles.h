#pragma once
// Kernel object handles (HANDLE, CloseHandle).
//
// A handle names one kernel object (a process, a token, a process snapshot ...) in the process-wide
// handle table. Several handles may name the same object; the object lives while a handle to it is
// open. Closing an unknown or already closed handle fails with ERROR_INVALID_HANDLE instead of
// crashing, so a double close is observable.

#include "oslayer/WinError.h"

#include <cstdint>
#include <memory>

namespace oslayer {

enum class Handle : std::uintptr_t {};

inline constexpr Handle NULL_HANDLE{0};
/// Also the value of the current-process pseudo handle, as on Windows.
inline constexpr Handle INVALID_HANDLE_VALUE{~std::uintptr_t{0}};

/// The access right that asks for every right the caller may have.
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;

/// Base of every object a handle can name.
class KernelObject {
public:
    virtual ~KernelObject();
};

/// Enters an object in the table and answers its new handle (never NULL_HANDLE or
/// INVALID_HANDLE_VALUE).
Handle insertHandle(std::shared_ptr<KernelObject> object);

/// The object a handle names, or nullptr with the last error set to ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> lookupHandle(Handle handle);

/// The object a handle names when it is a T, or nullptr with the last error ERROR_INVALID_HANDLE.
template <typename T>
std::shared_ptr<T> lookupHandleAs(Handle handle)
{
    auto object = std::dynamic_pointer_cast<T>(lookupHandle(handle));
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

/// CloseHandle: false with ERROR_INVALID_HANDLE for a handle that is not open. Closing the
/// current-process pseudo handle succeeds and does nothing.
bool closeHandle(Handle handle) noexcept;

/// The number of open handles, for checks that nothing leaks.
std::size_t openHandleCount();

} // namespace oslayer
