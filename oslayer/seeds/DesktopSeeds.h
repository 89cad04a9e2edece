#pragma once
// Seeding the interactive desktop (oslayer/processes/Desktop.h): its shell and its top-level windows.

#include "oslayer/processes/Desktop.h"

#include <optional>

namespace oslayer {

/// Adds a top-level window owned by the process and answers it. Throws std::runtime_error without a
/// machine root.
Window seedWindow(ProcessId owner);
/// Seeds the shell (nothing: none). Throws std::runtime_error without a machine root.
void seedDesktopShell(std::optional<ProcessId> processId);

} // namespace oslayer
