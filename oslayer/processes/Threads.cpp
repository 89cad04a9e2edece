#include "oslayer/processes/Threads.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace oslayer {

namespace {

// Every log line names its thread: the id is asked of the kernel once per thread.
thread_local pid_t cachedThreadId = 0;

void forgetThreadIdInChild()
{
    // The child of a fork runs on one thread with an id of its own.
    cachedThreadId = 0;
}

} // namespace

std::uint32_t currentThreadId() noexcept
{
    if (cachedThreadId == 0) {
        static std::once_flag registered;
        std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild); });
        cachedThreadId = ::gettid();
    }
    return static_cast<std::uint32_t>(cachedThreadId);
}

} // namespace oslayer
