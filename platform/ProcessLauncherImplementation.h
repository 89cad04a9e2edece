#pragma once
// What a ProcessLauncher asks of the system: starting, waiting for and ending its one process. The
// launcher holds one; this system's is ProcessLauncherImpl, tests give their own.

#include "platform/ProcessLaunching.h"

#include <cstdint>
#include <string>

namespace holvex::process_launching {

/// The system work of a launcher.
class ProcessLauncherImplementationInterface {
public:
    virtual ~ProcessLauncherImplementationInterface();
    /// Whether a start needs the elevation path.
    virtual bool requiresElevation(ElevationMode elevationMode, const std::string& command) = 0;
    /// Starts the process; fills its id and whether it was started elevated.
    virtual void launch(const std::string& command, const ProcessArguments& arguments,
                        const std::string& initialDirectory, ElevationMode elevationMode, bool bringToForeground,
                        Pid& pid, bool& elevated, bool waitForExit) = 0;
    /// Starts the process through the elevation (consent) path; fills its id.
    virtual void launchElevated(const std::string& command, const ProcessArguments& arguments,
                               const std::string& initialDirectory, bool bringToForeground, Pid& pid,
                               bool waitForExit, bool allowSystemImpersonation) = 0;
    /// Waits for the current process to end and answers its exit code.
    virtual std::int32_t waitForExit(ElevationMode elevationMode, bool elevated) = 0;
    /// Ends the current process.
    virtual void kill(bool elevatedKill) = 0;
    /// From now on, started processes no longer become the current one.
    virtual void stop(bool flag) = 0;
    /// Forgets the current process.
    virtual void resetProcessId() = 0;
};

} // namespace holvex::process_launching
