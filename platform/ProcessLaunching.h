#pragma once
// The records of process starts: the process identifier, a start request (StartInfo) with its
// arguments, elevation mode and the exit codes that count as success, the result of a launch
// (LaunchedInfo), the errors of process operations, and the text forms that log lines and error
// messages use. StartInfo and LaunchedInfo travel through Qt signals and are registered meta-types.

#include "foundation/TracedError.h"

#include <QMetaType>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace holvex::commandline {
class CmdlineOptions;
}

namespace holvex::process_launching {

/// A process identifier (the system's 32-bit process id).
class Pid {
public:
    constexpr Pid() noexcept = default;
    constexpr explicit Pid(std::uint32_t value) noexcept : value_(value) {}
    constexpr std::uint32_t value() const noexcept { return value_; }

    friend constexpr bool operator==(Pid left, Pid right) noexcept { return left.value_ == right.value_; }
    friend constexpr bool operator!=(Pid left, Pid right) noexcept { return left.value_ != right.value_; }

private:
    std::uint32_t value_ = 0;
};

std::ostream& operator<<(std::ostream& out, Pid pid);

/// One argument of a start request. A sensitive argument holds a secret: it reaches the started
/// process whole, and every text form shows it abbreviated.
struct ProcessArgument {
    std::string text;
    bool sensitive = false;
};

using ProcessArguments = std::vector<ProcessArgument>;

/// How the token of a new process is chosen.
enum class ElevationMode : std::int32_t {
    /// Elevated, through the consent prompt.
    Elevate = 0,
    /// As Elevate; a launcher that can start elevated processes through a privileged service may
    /// use the service instead of the prompt.
    ElevateAllowSystemImpersonation = 1,
    /// With the caller's own token.
    DontChange = 2,
    /// From an elevated caller, with the desktop shell's (not elevated) token; otherwise as
    /// DontChange.
    Deelevate = 3,
};

/// "Elevate", "ElevateAllowSystemImpersonation", "DontChange", "Deelevate"; another value throws
/// std::logic_error.
std::string toString(ElevationMode mode);

/// The exit codes that count as success (a bit set).
enum class SuccessRange : std::uint32_t {
    None = 0,
    LessThanZero = 1,
    Zero = 2,
    GreaterThanZero = 4,
};

constexpr SuccessRange operator|(SuccessRange left, SuccessRange right) noexcept
{
    return static_cast<SuccessRange>(static_cast<std::uint32_t>(left) | static_cast<std::uint32_t>(right));
}

constexpr bool hasFlag(SuccessRange range, SuccessRange flag) noexcept
{
    return (static_cast<std::uint32_t>(range) & static_cast<std::uint32_t>(flag)) != 0;
}

/// Whether the exit code lies in the range.
bool isSuccess(SuccessRange range, std::int32_t exitCode) noexcept;

/// The names of the set bits in the order LessThanZero, Zero, GreaterThanZero joined with "|";
/// "None" when no bit is set.
std::string toString(SuccessRange range);
std::ostream& operator<<(std::ostream& out, SuccessRange range);

/// A request to start a process.
struct StartInfo {
    std::string command;
    ProcessArguments arguments;
    std::string initialDirectory;
    ElevationMode elevationMode = ElevationMode::DontChange;
    /// Carried to the launcher implementation, which may bring the new process's windows to the
    /// front; this system's implementation takes no action on it.
    bool bringToForeground = true;
    /// The launcher waits for the process to end and judges its exit code.
    bool waitForExit = true;
    SuccessRange successRange = SuccessRange::Zero;
};

/// "Command: {}, Initial Directory: {}, Elevation Mode: {}, Arguments: { {} }, Success Range: {}."
std::string toString(const StartInfo& startInfo);

/// The result of one launch.
struct LaunchedInfo {
    /// The started process (0 when none could be recorded).
    Pid pid;
    /// 0 until the launcher has waited; then the process's exit code.
    std::int32_t exitCode = 0;
    /// The process was started through the elevation (consent) path.
    bool elevated = false;
};

/// Every argument's text (abbreviated when sensitive), joined with one blank.
std::string toString(const ProcessArguments& arguments);

/// The updater's options as arguments, in their order, none sensitive: each as the updater's
/// command-line splitting gives it back (an option's value without its quoting).
ProcessArguments toProcessArguments(const commandline::CmdlineOptions& options);

/// The arguments' texts as handed to the system, without the sensitive marks.
std::vector<std::string> toPlainArguments(const ProcessArguments& arguments);

/// A failed process operation, with the exit code it observed (noExitCode: none).
class ProcessError : public error_handling::TracedError {
public:
    static constexpr std::int32_t noExitCode = INT32_MIN;

    /// The reason followed by the exit-code sentence.
    explicit ProcessError(const std::string& reason, std::int32_t exitCode = noExitCode);
    /// As above, with the caught exception as the root exception.
    ProcessError(const std::string& reason, const std::exception& cause, std::int32_t exitCode = noExitCode);
    /// "Failed performing an operation upon the process ID {pid}.{exit-code sentence}" and, when the
    /// reason is not empty, "\nSpecific Reason: " and the reason.
    ProcessError(Pid pid, const std::string& specificReason, std::int32_t exitCode = noExitCode);

    std::int32_t exitCode() const noexcept { return exitCode_; }

    /// " Which gave the exit code {code}." or, for noExitCode, nothing.
    static std::string exitCodeSentence(std::int32_t exitCode);

protected:
    struct Message {
        std::string text;
    };
    ProcessError(Message message, std::int32_t exitCode);

private:
    std::int32_t exitCode_;
};

/// A process that no longer exists: "The process {pid} no longer exists." and, when the reason is
/// not empty, "\nSpecific Reason: " and the reason.
class NonExistentProcessError : public ProcessError {
public:
    NonExistentProcessError(Pid pid, const std::string& specificReason);
};

} // namespace holvex::process_launching

Q_DECLARE_METATYPE(holvex::process_launching::StartInfo)
Q_DECLARE_METATYPE(holvex::process_launching::LaunchedInfo)

template <>
struct fmt::formatter<holvex::process_launching::Pid> : fmt::formatter<std::uint32_t> {
    template <typename FormatContext>
    auto format(holvex::process_launching::Pid pid, FormatContext& context) const
    {
        return fmt::formatter<std::uint32_t>::format(pid.value(), context);
    }
};

template <>
struct fmt::formatter<holvex::process_launching::ElevationMode> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(holvex::process_launching::ElevationMode mode, FormatContext& context) const
    {
        return fmt::formatter<std::string>::format(holvex::process_launching::toString(mode), context);
    }
};

template <>
struct fmt::formatter<holvex::process_launching::SuccessRange> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(holvex::process_launching::SuccessRange range, FormatContext& context) const
    {
        return fmt::formatter<std::string>::format(holvex::process_launching::toString(range), context);
    }
};

template <>
struct fmt::formatter<holvex::process_launching::StartInfo> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(const holvex::process_launching::StartInfo& startInfo, FormatContext& context) const
    {
        return fmt::formatter<std::string>::format(holvex::process_launching::toString(startInfo), context);
    }
};
