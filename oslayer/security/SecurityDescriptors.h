#pragma once
// Absolute security descriptors built in the caller's memory (InitializeSecurityDescriptor,
// SetSecurityDescriptorDacl), as the creator of a kernel object passes them in its security
// attributes. The descriptor points at the parts the caller keeps; a present but null access list
// grants everyone every right.
//
// On this host the objects that take security attributes keep their own rules (a named mutex is
// the user's alone, oslayer/processes/Mutexes.h); the descriptor is built and checked as Windows does, so
// that callers meet the same failures.

#include "oslayer/security/Security.h"

#include <cstddef>
#include <cstdint>

namespace oslayer {

inline constexpr std::uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;

/// SECURITY_DESCRIPTOR, the absolute form: the parts are pointers.
struct SecurityDescriptor {
    std::uint8_t revision = 0;
    std::uint8_t sbz1 = 0;
    std::uint16_t control = 0;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL sacl = nullptr;
    PACL dacl = nullptr;
};

/// The size of an absolute descriptor (40 bytes with 64-bit pointers, as on 64-bit Windows).
inline constexpr std::size_t SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SecurityDescriptor);

/// InitializeSecurityDescriptor: writes an empty absolute descriptor (no owner, group or lists) of
/// the revision into the memory. False with ERROR_UNKNOWN_REVISION for a revision other than
/// SECURITY_DESCRIPTOR_REVISION, ERROR_NOACCESS for null memory or a block of the layer's memory
/// (oslayer/Memory.h) smaller than SECURITY_DESCRIPTOR_MIN_LENGTH, where Windows would overrun it.
bool initializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, std::uint32_t revision) noexcept;

/// SetSecurityDescriptorDacl: marks the access list present (with `dacl`, which may be null: a
/// null list) or absent, and defaulted or not. False with ERROR_UNKNOWN_REVISION for a descriptor
/// that was not initialised, ERROR_INVALID_SECURITY_DESCR for a self-relative one, ERROR_NOACCESS
/// for null.
bool setSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, bool daclPresent, PACL dacl,
                               bool daclDefaulted) noexcept;

} // namespace oslayer
