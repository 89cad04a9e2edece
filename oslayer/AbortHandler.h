#pragma once
// The C runtime's abort handler (signal(SIGABRT, handler)), with the Windows meaning: the handler
// runs on the thread that called abort() or raise(SIGABRT), which stays where it stopped.
//
// This host can also send the signal from another process (kill -ABRT), which Windows cannot.
// Such a signal interrupts whichever thread the kernel picks, at any point: inside the logger,
// the allocator or a process start, holding their locks. A handler that logs or starts a program
// there would wait for a lock its own thread holds, for ever. So the layer hands a signal from
// outside to a thread of its own that holds no lock, and lets the interrupted thread go on: what it
// holds is released while the handler runs.

namespace oslayer {

using AbortHandler = void (*)(int);

/// signal(SIGABRT, handler): installs the handler for the whole process; false (with the last error
/// set) when the host refuses it. A later call replaces the handler.
bool setAbortHandler(AbortHandler handler) noexcept;

/// signal(SIGABRT, SIG_DFL): an abort ends the process again without a handler.
void restoreDefaultAbortHandling() noexcept;

} // namespace oslayer
