/*
 * Gives process ids, elevation modes, success ranges and start requests the text that logs and
 * errors show, judges exit codes and turns updater options into arguments. A start request's text
 * is put together from the texts of its mode, arguments and range. Arguments come out in two ways
 * that must not be mixed up: toString shortens sensitive ones, while toPlainArguments returns them
 * whole for the system. The error constructors hand the base class a finished message and keep the
 * exit code beside it.
 */
#include "platform/ProcessLaunching.h"

#include "foundation/CmdlineOptions.h"
#include "foundation/StringUtils.h"
#include "oslayer/processes/CommandLine.h"

#include <iterator>
#include <stdexcept>

namespace holvex::process_launching {

std::ostream& operator<<(std::ostream& out, Pid pid)
{
    return out << pid.value();
}

std::string toString(ElevationMode mode)
{
    switch (mode) {
    case ElevationMode::Elevate: return "Elevate";
    case ElevationMode::ElevateAllowSystemImpersonation: return "ElevateAllowSystemImpersonation";
    case ElevationMode::DontChange: return "DontChange";
    case ElevationMode::Deelevate: return "Deelevate";
    }
    // The switch names each enumerator and has no default, so control arrives here just for a
    // number cast into the enum; 7 would show as "ElevationMode(7)".
    throw std::logic_error(fmt::format(
        "Unrecognised conversion of the strong enumeration type ElevationMode({}) to its weak type mapping.",
        static_cast<std::int32_t>(mode)));
}

bool isSuccess(SuccessRange range, std::int32_t exitCode) noexcept
{
    // A code passes when the flag for its sign is set: Zero|GreaterThanZero is 6, so 3 passes by 6
    // & 4, while -1 fails as 6 & 1 is 0. None accepts no code.
    return (hasFlag(range, SuccessRange::LessThanZero) && exitCode < 0)
        || (hasFlag(range, SuccessRange::Zero) && exitCode == 0)
        || (hasFlag(range, SuccessRange::GreaterThanZero) && exitCode > 0);
}

std::string toString(SuccessRange range)
{
    std::string text;
    for (const auto& [flag, name] : {std::pair{SuccessRange::LessThanZero, "LessThanZero"},
                                     std::pair{SuccessRange::Zero, "Zero"},
                                     std::pair{SuccessRange::GreaterThanZero, "GreaterThanZero"}}) {
        if (hasFlag(range, flag)) {
            text += text.empty() ? "" : "|";
            text += name;
        }
    }
    return text.empty() ? "None" : text;
}

std::ostream& operator<<(std::ostream& out, SuccessRange range)
{
    return out << toString(range);
}

std::string toString(const ProcessArguments& arguments)
{
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument.sensitive ? fundamentals::abbreviate(argument.text) : argument.text;
    }
    return text;
}

std::string toString(const StartInfo& startInfo)
{
    return fmt::format("Command: {}, Initial Directory: {}, Elevation Mode: {}, Arguments: {{ {} }}, Success Range: {}.",
                       startInfo.command, startInfo.initialDirectory, toString(startInfo.elevationMode),
                       toString(startInfo.arguments), toString(startInfo.successRange));
}

ProcessArguments toProcessArguments(const commandline::CmdlineOptions& options)
{
    // The option texts are command-line fragments (a value stands in Windows quotes). Every
    // argument is handed over byte-exact, so each fragment is split here into what the updater's
    // own command-line splitting would have made of it.
    ProcessArguments arguments;
    for (auto& text : options.toArguments()) {
        // The word in front stands where a command line has its program name, which the loop below
        // skips. A fragment such as --dir "C:\My Files" thus becomes two arguments, --dir and
        // C:\My Files, the second without its quotes.
        auto words = oslayer::commandLineToArgv("updater " + text);
        // When splitting fails or yields just the word put in front, as for an empty fragment, the
        // fragment is passed on unchanged instead of being dropped.
        if (!words || words->size() < 2) {
            arguments.push_back(ProcessArgument{std::move(text), false});
            continue;
        }
        for (auto word = std::next(words->begin()); word != words->end(); ++word) {
            arguments.push_back(ProcessArgument{std::move(*word), false});
        }
    }
    return arguments;
}

std::vector<std::string> toPlainArguments(const ProcessArguments& arguments)
{
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const auto& argument : arguments) {
        texts.push_back(argument.text);
    }
    return texts;
}

// The leading blank lets the sentence be appended directly: "Start failed." with code 5 reads
// "Start failed. Which gave the exit code 5." It is static because the constructors call it before
// exitCode_ is set.
std::string ProcessError::exitCodeSentence(std::int32_t exitCode)
{
    return exitCode == noExitCode ? std::string() : fmt::format(" Which gave the exit code {}.", exitCode);
}

ProcessError::ProcessError(const std::string& reason, std::int32_t exitCode)
    : TracedError(reason + exitCodeSentence(exitCode)), exitCode_(exitCode)
{
}

ProcessError::ProcessError(const std::string& reason, const std::exception& cause, std::int32_t exitCode)
    : TracedError(cause, reason + exitCodeSentence(exitCode)), exitCode_(exitCode)
{
}

ProcessError::ProcessError(Pid pid, const std::string& specificReason, std::int32_t exitCode)
    : TracedError(fmt::format("Failed performing an operation upon the process ID {pid}.{exitCodeMessage}{specifics}",
                              fmt::arg("pid", pid), fmt::arg("exitCodeMessage", exitCodeSentence(exitCode)),
                              fmt::arg("specifics", specificReason.empty() ? std::string()
                                                                           : "\nSpecific Reason: " + specificReason))),
      exitCode_(exitCode)
{
}

// For derived classes that bring a complete message: nothing is appended to it, whatever the exit
// code. The Message wrapper keeps this overload apart from the one taking a reason.
ProcessError::ProcessError(Message message, std::int32_t exitCode)
    : TracedError(std::move(message.text)), exitCode_(exitCode)
{
}

NonExistentProcessError::NonExistentProcessError(Pid pid, const std::string& specificReason)
    : ProcessError(Message{fmt::format("The process {} no longer exists.{}", pid,
                                       specificReason.empty() ? std::string() : "\nSpecific Reason: " + specificReason)},
                   noExitCode)
{
}

} // namespace holvex::process_launching
