#include "oslayer/security/SecurityDescriptors.h"

#include "oslayer/MemoryInternal.h"

namespace oslayer {

namespace {

/// Whether the memory can hold a descriptor: not null, and not a block of the layer's own that is
/// too small for one (memory the layer did not hand out is taken as it is, as Windows does).
bool fitsDescriptor(const void* memory) noexcept
{
    if (memory == nullptr) {
        return false;
    }
    using internals::BlockFamily;
    for (const BlockFamily family : {BlockFamily::Local, BlockFamily::Global, BlockFamily::Heap}) {
        std::size_t bytes = 0;
        if (internals::isLiveBlock(family, memory, &bytes)) {
            return bytes >= SECURITY_DESCRIPTOR_MIN_LENGTH;
        }
    }
    return true;
}

} // namespace

bool initializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, std::uint32_t revision) noexcept
{
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        setLastError(ERROR_UNKNOWN_REVISION);
        return false;
    }
    if (!fitsDescriptor(descriptor)) {
        setLastError(ERROR_NOACCESS);
        return false;
    }
    auto* absolute = static_cast<SecurityDescriptor*>(descriptor);
    *absolute = SecurityDescriptor{};
    absolute->revision = static_cast<std::uint8_t>(SECURITY_DESCRIPTOR_REVISION);
    return true;
}

bool setSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, bool daclPresent, PACL dacl,
                               bool daclDefaulted) noexcept
{
    if (!fitsDescriptor(descriptor)) {
        setLastError(ERROR_NOACCESS);
        return false;
    }
    auto* absolute = static_cast<SecurityDescriptor*>(descriptor);
    if (absolute->revision != SECURITY_DESCRIPTOR_REVISION) {
        setLastError(ERROR_UNKNOWN_REVISION);
        return false;
    }
    if ((absolute->control & SE_SELF_RELATIVE) != 0) {
        setLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    absolute->control = static_cast<std::uint16_t>(absolute->control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    absolute->dacl = nullptr;
    if (daclPresent) {
        absolute->control = static_cast<std::uint16_t>(absolute->control | SE_DACL_PRESENT |
                                                       (daclDefaulted ? SE_DACL_DEFAULTED : 0));
        absolute->dacl = dacl;
    }
    return true;
}

} // namespace oslayer
