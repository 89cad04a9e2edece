#pragma once
// The interactive desktop: its shell window (GetShellWindow) and the process that owns a window
// (GetWindowThreadProcessId).
//
// This host has no desktop shell of its own. A machine root seeds one (the "desktop" document) by
// naming the process that runs it, normally a seeded "explorer.exe" of the interactive user in the
// active console session: its token is the one a de-elevated start uses. Without a seed there is no
// shell window.

#include "oslayer/Processes.h"

#include <cstdint>
#include <optional>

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

/// The seeded shell process (nothing: no shell). A seeded id of 0 gives a shell window whose
/// process cannot be told.
std::optional<ProcessId> desktopShellProcess();
/// Seeds the shell (nothing: none). Throws std::runtime_error without a machine root.
void seedDesktopShell(std::optional<ProcessId> processId);

} // namespace oslayer
