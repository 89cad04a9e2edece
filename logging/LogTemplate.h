#pragma once
// The one way the programs write log lines.
//
// A line is "[TID {thread}][{logger}]: " followed by the caller's fmt message. The plain form logs
// to the program's default logger, the exception form appends the text of a Poco exception, and
// the channel form logs to a logger named after a log channel, only when the logging
// configuration lists that channel. No log call ever throws: a failure is written to standard
// error and the line is lost.
//
// Format texts are checked when the line is built (not at compile time), so a mismatch is a
// logging failure, never a crash. Arguments are written as they are: text from outside the program
// goes through outsideText (logging/OutsideText.h) first.

#include "logging/LoggingState.h"
#include "logging/OutsideText.h"
#include "logging/QtFormatters.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace holvex::logging {

bool isChannelEnabled(std::string_view channel);
bool findChannelConfiguration(std::string_view channel, LogChannel& entry);
bool isDebugEnabled();
bool isTraceEnabled();

namespace internals {

std::string linePrefix(std::string_view loggerName);
/// Logs the line to the logger at the priority, with the time, thread and process of the call, as
/// the logger's own calls do.
void writeLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& line);
/// Reports the exception being handled on standard error; call only inside a catch block.
void reportLoggingFailure() noexcept;

template <typename E>
using IfPocoException = std::enable_if_t<std::is_base_of_v<Poco::Exception, E>, int>;

} // namespace internals

template <typename... Args>
std::string formatLogMessage(std::string_view loggerName, std::string_view format, const Args&... args)
{
    std::string line = internals::linePrefix(loggerName);
    fmt::vformat_to(std::back_inserter(line), format, fmt::make_format_args(args...));
    return line;
}

template <typename... Args>
std::string formatExceptionLogMessage(const Poco::Exception& exception, std::string_view loggerName,
                                      std::string_view format, const Args&... args)
{
    std::string line = formatLogMessage(loggerName, format, args...);
    // An exception's message often quotes what came from outside (a document, a file, a peer).
    fmt::format_to(std::back_inserter(line), " Exception: {what} ({message}), code={code}",
                   fmt::arg("what", exception.what()), fmt::arg("message", outsideText(exception.message())),
                   fmt::arg("code", exception.code()));
    return line;
}

namespace internals {

template <typename... Args>
void logPlain(Poco::Message::Priority priority, std::string_view format, const Args&... args) noexcept
{
    try {
        const std::string& name = loggingState().defaultLoggerName;
        Poco::Logger& logger = Poco::Logger::get(name);
        // A line the logger would drop is not built: most debug lines are off.
        if (!logger.is(priority)) {
            return;
        }
        writeLine(logger, priority, formatLogMessage(name, format, args...));
    } catch (...) {
        reportLoggingFailure();
    }
}

template <typename... Args>
void logException(Poco::Message::Priority priority, const Poco::Exception& exception, std::string_view format,
                  const Args&... args) noexcept
{
    try {
        const std::string& name = loggingState().defaultLoggerName;
        Poco::Logger& logger = Poco::Logger::get(name);
        if (!logger.is(priority)) {
            return;
        }
        writeLine(logger, priority, formatExceptionLogMessage(exception, name, format, args...));
    } catch (...) {
        reportLoggingFailure();
    }
}

template <typename... Args>
void logChannel(Poco::Message::Priority priority, std::string_view channel, std::string_view format,
                const Args&... args) noexcept
{
    try {
        if (!isChannelEnabled(channel)) {
            return;
        }
        Poco::Logger& logger = Poco::Logger::get(std::string(channel));
        writeLine(logger, priority, formatLogMessage(channel, format, args...));
    } catch (...) {
        reportLoggingFailure();
    }
}

} // namespace internals

// Plain form.
template <typename... Args>
void logTrace(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_TRACE, format, args...);
}
template <typename... Args>
void logDebug(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_DEBUG, format, args...);
}
template <typename... Args>
void logInformation(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_INFORMATION, format, args...);
}
template <typename... Args>
void logNotice(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_NOTICE, format, args...);
}
template <typename... Args>
void logWarning(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_WARNING, format, args...);
}
template <typename... Args>
void logError(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_ERROR, format, args...);
}
template <typename... Args>
void logCritical(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_CRITICAL, format, args...);
}
template <typename... Args>
void logFatal(std::string_view format, const Args&... args) noexcept
{
    internals::logPlain(Poco::Message::PRIO_FATAL, format, args...);
}

// Exception form: the exception comes first.
template <typename E, typename... Args, internals::IfPocoException<E> = 0>
void logWarning(const E& exception, std::string_view format, const Args&... args) noexcept
{
    internals::logException(Poco::Message::PRIO_WARNING, exception, format, args...);
}
template <typename E, typename... Args, internals::IfPocoException<E> = 0>
void logError(const E& exception, std::string_view format, const Args&... args) noexcept
{
    internals::logException(Poco::Message::PRIO_ERROR, exception, format, args...);
}
template <typename E, typename... Args, internals::IfPocoException<E> = 0>
void logCritical(const E& exception, std::string_view format, const Args&... args) noexcept
{
    internals::logException(Poco::Message::PRIO_CRITICAL, exception, format, args...);
}
template <typename E, typename... Args, internals::IfPocoException<E> = 0>
void logFatal(const E& exception, std::string_view format, const Args&... args) noexcept
{
    internals::logException(Poco::Message::PRIO_FATAL, exception, format, args...);
}

// Channel form: nothing is formatted unless the channel is listed.
template <typename... Args>
void logChannelTrace(std::string_view channel, std::string_view format, const Args&... args) noexcept
{
    internals::logChannel(Poco::Message::PRIO_TRACE, channel, format, args...);
}
template <typename... Args>
void logChannelDebug(std::string_view channel, std::string_view format, const Args&... args) noexcept
{
    internals::logChannel(Poco::Message::PRIO_DEBUG, channel, format, args...);
}
template <typename... Args>
void logChannelInformation(std::string_view channel, std::string_view format, const Args&... args) noexcept
{
    internals::logChannel(Poco::Message::PRIO_INFORMATION, channel, format, args...);
}
template <typename... Args>
void logChannelError(std::string_view channel, std::string_view format, const Args&... args) noexcept
{
    internals::logChannel(Poco::Message::PRIO_ERROR, channel, format, args...);
}

} // namespace holvex::logging
