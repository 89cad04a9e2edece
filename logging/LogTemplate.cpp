#include "logging/LogTemplate.h"

#include "oslayer/Threads.h"

#include <iostream>

namespace holvex::logging {

LoggingState& loggingState()
{
    static LoggingState state;
    return state;
}

bool findChannelConfiguration(std::string_view channel, LogChannel& entry)
{
    for (const LogChannel& configured : loggingState().channels) {
        if (configured.name == channel) {
            entry = configured;
            return true;
        }
    }
    return false;
}

bool isChannelEnabled(std::string_view channel)
{
    for (const LogChannel& configured : loggingState().channels) {
        if (configured.name == channel) {
            return true;
        }
    }
    return false;
}

bool isDebugEnabled()
{
    return Poco::Logger::get(loggingState().defaultLoggerName).getLevel() >= Poco::Message::PRIO_DEBUG;
}

bool isTraceEnabled()
{
    return Poco::Logger::get(loggingState().defaultLoggerName).getLevel() >= Poco::Message::PRIO_TRACE;
}

namespace internals {

std::string linePrefix(std::string_view loggerName)
{
    // Channel names come from the settings file.
    return fmt::format("[TID {}][{}]: ", oslayer::currentThreadId(), outsideText(loggerName));
}

void writeLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& line)
{
    switch (priority) {
    case Poco::Message::PRIO_FATAL: logger.fatal(line); break;
    case Poco::Message::PRIO_CRITICAL: logger.critical(line); break;
    case Poco::Message::PRIO_ERROR: logger.error(line); break;
    case Poco::Message::PRIO_WARNING: logger.warning(line); break;
    case Poco::Message::PRIO_NOTICE: logger.notice(line); break;
    case Poco::Message::PRIO_INFORMATION: logger.information(line); break;
    case Poco::Message::PRIO_DEBUG: logger.debug(line); break;
    case Poco::Message::PRIO_TRACE: logger.trace(line); break;
    }
}

void reportLoggingFailure() noexcept
{
    try {
        throw;
    } catch (const Poco::Exception& exception) {
        std::cerr << "Logger Exception: " << exception.what() << "(" << exception.message() << "), code "
                  << exception.code() << "\n";
    } catch (const std::exception& exception) {
        std::cerr << "Logger Exception: " << exception.what() << "\n";
    } catch (...) {
        std::cerr << "Unknown error occurred in the logger.\n";
    }
}

} // namespace internals
} // namespace holvex::logging
