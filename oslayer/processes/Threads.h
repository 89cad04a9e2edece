#pragma once
// Thread identity as the system reports it.

#include <cstdint>

namespace oslayer {

/// The kernel's numeric id of the calling thread (GetCurrentThreadId; gettid here).
std::uint32_t currentThreadId() noexcept;

} // namespace oslayer
