#pragma once
// Acting for the signed-in desktop user: the user's SID found through the token of the desktop
// shell process of the active console session (also from an elevated program or another account),
// the user's registry root under HKEY_USERS, starting a program elevated through the "runas" verb,
// and owners of system handles, SIDs and memory.
//
// The owners release what they hold when they go out of scope; a failing release is logged with
// the system's error number and never throws.

#include "foundation/Optional.h"
#include "oslayer/Handles.h"
#include "oslayer/Memory.h"
#include "oslayer/security/Security.h"

#include <string>

namespace holvex::operating_system {

/// Owns one system resource of the kind `Kind` describes: `Kind::Value` (its type), `Kind::empty`
/// (what an owner holds that holds nothing), `Kind::holds(value)` (whether there is something to
/// release) and `Kind::release(value)` (releases it, logs a failure, never throws).
template <typename Kind>
class UniqueOwner {
public:
    using Value = typename Kind::Value;

    UniqueOwner() noexcept = default;
    explicit UniqueOwner(Value value) noexcept : value_(value) {}
    UniqueOwner(UniqueOwner&& other) noexcept : value_(other.release()) {}
    UniqueOwner& operator=(UniqueOwner&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;
    ~UniqueOwner() { reset(); }

    bool isValid() const noexcept { return Kind::holds(value_); }
    Value get() const noexcept { return value_; }
    /// Gives the resource up without releasing it.
    Value release() noexcept
    {
        const Value value = value_;
        value_ = Kind::empty;
        return value;
    }
    /// Releases the held resource (when there is one) and takes another.
    void reset(Value value = Kind::empty) noexcept
    {
        if (isValid()) {
            Kind::release(value_);
        }
        value_ = value;
    }

    friend bool operator==(const UniqueOwner& owner, Value value) noexcept { return owner.value_ == value; }
    friend bool operator!=(const UniqueOwner& owner, Value value) noexcept { return owner.value_ != value; }

private:
    Value value_ = Kind::empty;
};

/// A kernel handle, closed when it is neither null nor INVALID_HANDLE_VALUE.
struct KernelHandleKind {
    using Value = oslayer::Handle;
    static constexpr Value empty = oslayer::NULL_HANDLE;
    static bool holds(Value handle) noexcept
    {
        return handle != oslayer::NULL_HANDLE && handle != oslayer::INVALID_HANDLE_VALUE;
    }
    static void release(Value handle) noexcept;
};

/// A resource reached through a pointer, held when the pointer is not null.
template <typename Pointer>
struct PointerKind {
    using Value = Pointer;
    static constexpr Value empty = nullptr;
    static bool holds(Value pointer) noexcept { return pointer != nullptr; }
};

/// A SID from allocateAndInitializeSid, freed.
struct SidKind : PointerKind<oslayer::PSID> {
    static void release(Value sid) noexcept;
};

/// A local memory block, freed.
struct LocalMemoryKind : PointerKind<oslayer::HLOCAL> {
    static void release(Value block) noexcept;
};

/// A locked global memory block holding a security descriptor, unlocked and freed.
struct GlobalMemoryKind : PointerKind<oslayer::HGLOBAL> {
    static void release(Value block) noexcept;
};

using UniqueHandle = UniqueOwner<KernelHandleKind>;
using UniqueSid = UniqueOwner<SidKind>;
using UniqueLocalMemory = UniqueOwner<LocalMemoryKind>;
using UniqueGlobalMemory = UniqueOwner<GlobalMemoryKind>;

/// A token (opened with TOKEN_DUPLICATE) of the process of that executable name in the active
/// console session, or INVALID_HANDLE_VALUE (logged). The caller owns the handle.
oslayer::Handle activeSessionProcessToken(const std::u16string& executableName);

/// The interactive user's SID, from the token of "explorer.exe" in the active console session, in a
/// block of the process heap that the caller frees with heapFree; null (logged) when it cannot be
/// found.
oslayer::PSID GetCurrentUserSID();

/// "HKEY_USERS\" and the interactive user's SID; false (logged) when the user cannot be found.
bool currentUserRegistryRoot(std::string& root);
/// The root followed by the suffix.
bool currentUserRegistryPath(std::string& path, const std::string& suffix);
/// The root followed by "\SOFTWARE\QuvCorp\Holvex".
bool currentUserClientRegistryPath(std::string& path);

/// Whether the system's major version is above 5.
bool isVistaOrLater();

/// Starts a program through the shell with the "runas" verb (elevated, after the user's consent);
/// the new process's handle, or empty (logged) when it did not start.
fundamentals::Optional<UniqueHandle> shellExecuteElevated(const std::u16string& file, const std::u16string& folder,
                                                          const std::u16string& parameters);

/// UTF-8 of a wide text, for log lines; what was converted (empty) after a logged failure.
std::string wideToUtf8(const std::u16string& text);

} // namespace holvex::operating_system
