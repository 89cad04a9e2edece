#pragma once
// The interactive desktop: its shell window (GetShellWindow), the top-level windows (EnumWindows),
// the process that owns a window (GetWindowThreadProcessId), the foreground window
// (SetForegroundWindow, GetForegroundWindow) and waiting until a new process takes input
// (WaitForInputIdle).
//
// This host has no desktop shell of its own. A machine root seeds one (the "desktop" document) by
// naming the process that runs it, normally a seeded "explorer.exe" of the interactive user in the
// active console session: its token is the one a de-elevated start uses. Without a seed there is no
// shell window. The other top-level windows are seeded the same way, each owned by a process; the
// shell's window is the first of the table. A process takes input once it owns a window.

#include "oslayer/processes/Processes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace oslayer {

/// A window (HWND).
enum class Window : std::uintptr_t {};
inline constexpr Window NULL_WINDOW{0};

/// GetShellWindow: the desktop shell's window, or NULL_WINDOW when there is no shell.
Window getShellWindow() noexcept;

/// GetWindowThreadProcessId: the id of the thread that made the window (0 with
/// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist); the owning process's id goes to
/// `processId` when it is not null.
std::uint32_t getWindowThreadProcessId(Window window, ProcessId* processId) noexcept;

/// WNDENUMPROC: answers false to end the enumeration.
using WindowEnumerationProcedure = bool (*)(Window window, std::intptr_t parameter);

/// EnumWindows: calls the procedure for each top-level window in table order until it answers false.
/// Answers false when the procedure ended the enumeration (the last error is then the procedure's).
bool enumWindows(WindowEnumerationProcedure procedure, std::intptr_t parameter) noexcept;

/// SetForegroundWindow: makes the window the foreground one; false for a window that does not exist.
bool setForegroundWindow(Window window) noexcept;
/// GetForegroundWindow: the foreground window, or NULL_WINDOW.
Window getForegroundWindow() noexcept;

/// WaitForInputIdle: 0 once the process owns a top-level window, WAIT_TIMEOUT when it owns none
/// within the time, WAIT_FAILED (ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED without a query right)
/// for a handle that is not a process's, or (ERROR_INVALID_PARAMETER) a process that has ended without
/// a window.
std::uint32_t waitForInputIdle(Handle process, std::uint32_t milliseconds) noexcept;

/// The top-level windows and their owners, in table order (the shell's first).
std::vector<std::pair<Window, ProcessId>> windowTable();

/// The seeded shell process (nothing: no shell). A seeded id of 0 gives a shell window whose
/// process cannot be told.
std::optional<ProcessId> desktopShellProcess();

} // namespace oslayer
