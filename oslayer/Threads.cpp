#include "oslayer/Threads.h"

#include <unistd.h>

namespace oslayer {

std::uint32_t currentThreadId() noexcept
{
    return static_cast<std::uint32_t>(::gettid());
}

} // namespace oslayer
