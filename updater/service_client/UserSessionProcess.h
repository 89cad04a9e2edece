#pragma once
// Starting a program for the user signed in at the console from a process that runs as SYSTEM (an
// updater started by the privileged service): the user's token (or, for an elevated start of a
// standard user's program, SYSTEM's own), the user's environment, the interactive desktop. And the
// questions a de-elevated start asks first: whether this process runs as SYSTEM, whether a token
// belongs to an administrator.
#include "foundation/windows/InteractiveUser.h"
#include "platform/ProcessLaunching.h"

#include <cstdint>
#include <string>

namespace holvex::operating_system {

/// The results of RunUserProcess.
inline constexpr std::int32_t runUserProcessSucceeded = 0;
inline constexpr std::int32_t runUserProcessFailed = 1;
/// The program needs elevation that the chosen token does not give.
inline constexpr std::int32_t runUserProcessElevationRequired = 2;

/// Starts the program with the command line in the active console session as its user (the user's
/// full token when `elevated`; SYSTEM's own token when `elevated` and `allowSystemImpersonation` are
/// set for a user who is no administrator), with that token's environment, on "WinSta0\Default",
/// in the working directory or, when that is empty, the program's folder. Never throws; 0, 1 or 2.
/// Log lines show `shownCommandLine` (the command line with its secrets shortened) when it is given.
std::int32_t RunUserProcess(const std::string& executablePath, const std::string& commandLine,
                            const std::string& workingDirectory, bool elevated, process_launching::Pid& pid,
                            bool allowSystemImpersonation, const std::string& shownCommandLine = {});

/// Whether this process runs as LocalSystem. Failures are logged and answer false.
bool isRunBySystem();

/// Whether the token (or its linked, unfiltered token) holds BUILTIN\Administrators.
bool isUserAdmin(oslayer::Handle token);

/// A primary token of the token's identity (its linked token when `elevated`, falling back to the
/// token itself when it has none) in `primaryToken`; false after a logged failure.
bool duplicatePrimaryToken(oslayer::Handle token, bool elevated, UniqueHandle& primaryToken);

/// Waits for the process to take input; false after a warning when it did not within the time.
bool waitForInputIdle(oslayer::Handle process, std::uint32_t milliseconds);

/// Owns an environment block and destroys it when it goes out of scope.
class EnvironmentBlock {
public:
    EnvironmentBlock() noexcept = default;
    explicit EnvironmentBlock(void* block) noexcept : block_(block) {}
    ~EnvironmentBlock();
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

    void* get() const noexcept { return block_; }
    /// The address to receive a new block (the block held before is destroyed first).
    void** receive() noexcept;

private:
    void release() noexcept;

    void* block_ = nullptr;
};

} // namespace holvex::operating_system
