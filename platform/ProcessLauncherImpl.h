#pragma once
// This system's process-launcher implementation: the caller's own token (from a Windows command
// line, so the child splits its arguments as a Windows child would), the elevated start through the
// "runas" verb and its consent, the de-elevated start with the desktop shell's token from an
// elevated caller, and shortcuts started through the shell.
//
// The started process is held (its handle, not just its id) from the launch until reset, so the
// exit code is still had after the process ended and kill never reaches a process that reused the
// id.

#include "platform/ProcessLauncherImplementation.h"
#include "platform/ProcessQueries.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace holvex::process_launching::internals {

class ProcessLauncherImpl : public ProcessLauncherImplementationInterface {
public:
    /// `currentProcessElevated` answers whether this process runs elevated (isCurrentProcessElevated
    /// unless given).
    explicit ProcessLauncherImpl(std::function<bool()> currentProcessElevated = {});

    bool requiresElevation(ElevationMode elevationMode, const std::string& command) override;
    void launch(const std::string& command, const ProcessArguments& arguments, const std::string& initialDirectory,
                ElevationMode elevationMode, bool bringToForeground, Pid& pid, bool& elevated,
                bool waitForExit) override;
    void launchElevated(const std::string& command, const ProcessArguments& arguments,
                       const std::string& initialDirectory, bool bringToForeground, Pid& pid, bool waitForExit,
                       bool allowSystemImpersonation) override;
    std::int32_t waitForExit(ElevationMode elevationMode, bool elevated) override;
    void kill(bool elevatedKill) override;
    void stop(bool flag) override;
    void resetProcessId() override;

    /// The current process (0 when none).
    Pid currentProcess() const noexcept { return Pid(currentProcess_.load()); }

private:
    /// Makes a started process the current one, unless stopped.
    void adopt(HeldProcess process, bool throughElevation = false);
    std::shared_ptr<HeldProcess> heldProcess() const;
    void launchDeelevated(const std::string& command, const ProcessArguments& arguments,
                          const std::string& initialDirectory, Pid& pid);
    /// The post-launch check: the process can be opened and waited on.
    static void checkLaunched(const std::string& command, Pid pid);

    std::function<bool()> currentProcessElevated_;
    std::atomic<std::uint32_t> currentProcess_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<HeldProcess> held_;
    /// The process of the latest launch, kept for its waitForExit even when a kill resets the
    /// launcher before the wait has begun.
    std::shared_ptr<HeldProcess> awaited_;
    /// The held process was started through the elevation path.
    bool heldThroughElevation_ = false;
    std::atomic<bool> stopped_{false};
    bool stopFlag_ = false;
};

/// The arguments as the text of a Windows command line after the program: each quoted so that
/// Windows' splitting gives it back whole, joined with blanks. Sensitive texts are written in full.
std::string commandLineArguments(const ProcessArguments& arguments);

} // namespace holvex::process_launching::internals
