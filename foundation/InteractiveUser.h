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
#include "oslayer/Security.h"

#include <string>

namespace holvex::operating_system {

/// Owns a kernel handle; closes it when it is neither null nor INVALID_HANDLE_VALUE.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(oslayer::Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle();

    bool isValid() const noexcept;
    oslayer::Handle get() const noexcept { return handle_; }
    /// Gives the handle up without closing it.
    oslayer::Handle release() noexcept;
    /// Closes the held handle (when valid) and takes another.
    void reset(oslayer::Handle handle = oslayer::NULL_HANDLE) noexcept;

    friend bool operator==(const UniqueHandle& owner, oslayer::Handle handle) noexcept { return owner.handle_ == handle; }
    friend bool operator!=(const UniqueHandle& owner, oslayer::Handle handle) noexcept { return owner.handle_ != handle; }

private:
    oslayer::Handle handle_ = oslayer::NULL_HANDLE;
};

/// Owns a SID from allocateAndInitializeSid; frees it when not null.
class UniqueSid {
public:
    UniqueSid() noexcept = default;
    explicit UniqueSid(oslayer::PSID sid) noexcept : sid_(sid) {}
    UniqueSid(UniqueSid&& other) noexcept : sid_(other.release()) {}
    UniqueSid& operator=(UniqueSid&& other) noexcept;
    UniqueSid(const UniqueSid&) = delete;
    UniqueSid& operator=(const UniqueSid&) = delete;
    ~UniqueSid();

    oslayer::PSID get() const noexcept { return sid_; }
    oslayer::PSID release() noexcept;

private:
    void free() noexcept;
    oslayer::PSID sid_ = nullptr;
};

/// Owns a local memory block; frees it when not null.
class UniqueLocalMemory {
public:
    UniqueLocalMemory() noexcept = default;
    explicit UniqueLocalMemory(oslayer::HLOCAL block) noexcept : block_(block) {}
    UniqueLocalMemory(UniqueLocalMemory&& other) noexcept : block_(other.release()) {}
    UniqueLocalMemory& operator=(UniqueLocalMemory&& other) noexcept;
    UniqueLocalMemory(const UniqueLocalMemory&) = delete;
    UniqueLocalMemory& operator=(const UniqueLocalMemory&) = delete;
    ~UniqueLocalMemory();

    oslayer::HLOCAL get() const noexcept { return block_; }
    oslayer::HLOCAL release() noexcept;

private:
    void free() noexcept;
    oslayer::HLOCAL block_ = nullptr;
};

/// Owns a locked global memory block holding a security descriptor: unlocks and frees it.
class UniqueGlobalMemory {
public:
    UniqueGlobalMemory() noexcept = default;
    explicit UniqueGlobalMemory(oslayer::HGLOBAL block) noexcept : block_(block) {}
    UniqueGlobalMemory(UniqueGlobalMemory&& other) noexcept : block_(other.release()) {}
    UniqueGlobalMemory& operator=(UniqueGlobalMemory&& other) noexcept;
    UniqueGlobalMemory(const UniqueGlobalMemory&) = delete;
    UniqueGlobalMemory& operator=(const UniqueGlobalMemory&) = delete;
    ~UniqueGlobalMemory();

    oslayer::HGLOBAL get() const noexcept { return block_; }
    oslayer::HGLOBAL release() noexcept;

private:
    void free() noexcept;
    oslayer::HGLOBAL block_ = nullptr;
};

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
