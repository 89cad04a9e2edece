#include "logging/LogTemplate.h"

#include "oslayer/processes/Threads.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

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
    // Every line starts as a copy of one message made for the process: Poco's message constructor
    // asks the system for the process id each time, and the id does not change while the process
    // runs. The copy takes the rest of what that constructor fills in (time, thread) anew.
    static const Poco::Message processMessage;
    Poco::Message message(processMessage);
    message.setSource(logger.name());
    message.setText(line);
    message.setPriority(priority);
    message.setTime(Poco::Timestamp());
    const Poco::Thread* thread = Poco::Thread::current();
    message.setThread(thread != nullptr ? thread->name() : std::string());
    message.setTid(thread != nullptr ? thread->id() : 0);
    logger.log(message);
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
