#include "oslayer/AbortHandler.h"

#include "oslayer/WinError.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace oslayer {

namespace {

std::atomic<AbortHandler> installedHandler{nullptr};

/// The kernel id of the thread that takes aborts sent from outside; 0 until it runs.
std::atomic<pid_t> takerThread{0};

/// The taker holds nothing and does nothing but wait for the signal.
void takeAborts(std::promise<pid_t> started)
{
    const pid_t self = ::gettid();
    takerThread.store(self);
    started.set_value(self);
    for (;;) {
        ::pause();
    }
}

void startTaker()
{
    if (takerThread.load() != 0) {
        return;
    }
    try {
        std::promise<pid_t> started;
        std::future<pid_t> tid = started.get_future();
        std::thread(takeAborts, std::move(started)).detach();
        tid.wait();
    } catch (...) {
        // Without the taker every abort is handled where it arrives.
    }
}

/// A signal that the kernel or another process sent (kill, tgkill, sigqueue from outside); raise()
/// and abort() in this process are SI_TKILL from our own process id.
bool sentFromOutside(const siginfo_t* info)
{
    return info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid();
}

void dispatchAbort(int signalNumber, siginfo_t* info, void*)
{
    const AbortHandler handler = installedHandler.load();
    if (handler == nullptr) {
        ::signal(SIGABRT, SIG_DFL);
        ::raise(SIGABRT);
        return;
    }
    const pid_t taker = takerThread.load();
    if (sentFromOutside(info) && taker != 0 && ::gettid() != taker) {
        const int savedErrno = errno;
        const bool handedOver = ::syscall(SYS_tgkill, ::getpid(), taker, SIGABRT) == 0;
        errno = savedErrno;
        if (handedOver) {
            return;
        }
    }
    handler(signalNumber);
}

} // namespace

bool setAbortHandler(AbortHandler handler) noexcept
{
    if (handler == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    startTaker();
    installedHandler.store(handler);
    struct sigaction action {};
    action.sa_sigaction = dispatchAbort;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGABRT, &action, nullptr) != 0) {
        setLastError(fromErrno(errno));
        return false;
    }
    return true;
}

void restoreDefaultAbortHandling() noexcept
{
    ::signal(SIGABRT, SIG_DFL);
    installedHandler.store(nullptr);
}

} // namespace oslayer
