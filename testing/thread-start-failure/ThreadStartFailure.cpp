// A preloaded library (LD_PRELOAD) that lets a process start only so many threads, as a process or
// address-space limit does: ORV_THREAD_STARTS_ALLOWED=N lets the first N thread starts of the
// process succeed and fails every later one with EAGAIN. Without the variable nothing changes.
// ORV_THREAD_STARTS_REPORT names a file that gets the number of starts asked for when the process
// exits normally, so that a test can learn how many threads a run starts. A test program that has
// the library preloaded may instead call orvFailLaterThreadStarts (found with dlsym) once its set-up
// has started what it needs: every thread start after the call fails.

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> startsAsked{0};

/// Set by orvFailLaterThreadStarts; -1 while it was not called.
std::atomic<long> allowedByCall{-1};

long allowedStarts()
{
    static const long allowed = [] {
        const char* text = std::getenv("ORV_THREAD_STARTS_ALLOWED");
        return text == nullptr ? -1L : std::strtol(text, nullptr, 10);
    }();
    const long called = allowedByCall.load();
    return called >= 0 ? called : allowed;
}

struct Report {
    ~Report()
    {
        const char* path = std::getenv("ORV_THREAD_STARTS_REPORT");
        if (path == nullptr) {
            return;
        }
        if (std::FILE* file = std::fopen(path, "w")) {
            std::fprintf(file, "%ld", startsAsked.load());
            std::fclose(file);
        }
    }
} report;

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    const long number = ++startsAsked;
    const long allowed = allowedStarts();
    if (allowed >= 0 && number > allowed) {
        return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}

extern "C" __attribute__((visibility("default"))) void orvFailLaterThreadStarts()
{
    allowedByCall = startsAsked.load();
}
