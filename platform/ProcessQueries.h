#pragma once
// Questions about processes and the shell's ways of starting them: whether a process (or this one)
// runs elevated, a process's program path, who a process is, whether it still runs, this program's path, waiting for
// a process's exit code, the de-elevated start with the desktop shell's token, starting a document
// or shortcut through the shell, and showing a folder.

#include "foundation/windows/InteractiveUser.h"
#include "foundation/Optional.h"
#include "oslayer/Handles.h"
#include "platform/ProcessLaunching.h"

#include <cstdint>
#include <string>

namespace holvex::process_launching {

/// This process's id.
Pid currentProcessId();

/// Whether the process runs elevated. Answers are kept by id in 256 slots, replaced in ring order;
/// an id asked while it names no process drops its answer (a process given a reused id is not told
/// apart otherwise). NonExistentProcessError for a process that does not exist, ProcessError when
/// it cannot be asked.
bool isProcessElevated(Pid pid);

/// isProcessElevated of this process, asked once per run.
bool isCurrentProcessElevated();

/// The process's program path. NonExistentProcessError, ProcessError.
std::string processPath(Pid pid);

/// Who a running process is, as Windows tells one process from every other: its creation time
/// (with its id, unique for good) and its token's user, with its program path, all asked through
/// one handle.
struct ProcessIdentity {
    /// When it was created: 100-nanosecond ticks since 1601 (GetProcessTimes).
    std::uint64_t creationTime = 0;
    /// Its token's user, a SID in text form.
    std::string userSid;
    std::string programPath;
};

/// The identity of the process with that id; empty when there is none that runs, or when it cannot
/// be opened (another account's, to a caller that is not elevated) or asked. Never throws.
fundamentals::Optional<ProcessIdentity> processIdentity(Pid pid);

/// Whether the process still runs: false for one that does not exist; true, after an error line,
/// when it cannot be asked.
bool isProcessRunning(Pid pid);

/// This program's path, found once per run. ProcessError.
const std::string& currentProcessPath();

/// Waits without a time limit for the process to end and answers its exit code; empty after a
/// logged failure. With `creationTime` (GetProcessTimes' creation time; 0: not known), only for the
/// process created then: when the id names another process since that one ended, empty after a
/// warning, without waiting.
fundamentals::Optional<std::int32_t> waitForExitCode(Pid pid, std::uint64_t creationTime = 0);

/// When the process of the handle was created (GetProcessTimes' creation time; once it has ended,
/// only for one this program started or a seeded one, else 0); 0 when it cannot be asked. A process
/// given the id of an ended one tells another time.
std::uint64_t creationTimeOf(oslayer::Handle process);

/// Starts the program with the token of the desktop shell (not elevated), with the command line
/// "\"<command>\" <argument text>" in the folder; the new process's id. ProcessError.
Pid startWithDesktopShellToken(const std::string& command, const std::string& argumentText,
                               const std::string& initialDirectory);

/// Starts a document (a shortcut, for one) through the shell with the argument's text as its
/// parameters; the new process's id, or 0 after a logged failure. Never throws.
Pid launchDocument(const std::string& document, const ProcessArgument& argument, const std::string& workingDirectory);

/// Shows a folder in the shell: the path when it is a folder, otherwise the nearest existing
/// folder above it within five levels (for an existing file, its folder: a file is never opened,
/// so a path read from another program's files is never run). A warning when none can be shown.
void openPath(const std::string& path);

namespace internals {

/// A started process, held from its start until the holder lets it go.
struct HeldProcess {
    Pid pid;
    operating_system::UniqueHandle handle;
};

/// The exit code of a held process once it has ended (waiting without a time limit); empty after
/// the log lines of waitForExitCode.
fundamentals::Optional<std::int32_t> waitForExitCode(const operating_system::UniqueHandle& process);

/// Starts the program with the token of the desktop shell, from the whole command line, keeping
/// the new process's handle. ProcessError with the failed step's text.
HeldProcess startHeldWithDesktopShellToken(const std::string& command, const std::string& commandLine,
                                           const std::string& initialDirectory);

/// launchDocument, keeping the new process's handle (empty when the shell returned none).
HeldProcess launchHeldDocument(const std::string& document, const ProcessArgument& argument,
                               const std::string& workingDirectory);

} // namespace internals

} // namespace holvex::process_launching
