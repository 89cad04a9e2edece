/*
 * Routes Poco's loggers into one in-memory list and searches it. The channel appends under its
 * mutex from whichever thread logs, and readers get a copy taken under the same mutex. The query
 * methods and the two free functions work on such a copy, so two calls in a row can differ while
 * logging goes on.
 */
#include "testing/LogCapture.h"

#include <Poco/Logger.h>

namespace testing_support {

void CaptureChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> lock(mutex);
    captured.push_back({message.getSource(), message.getPriority(), message.getText()});
}

std::vector<CapturedLine> CaptureChannel::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
}

void CaptureChannel::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
}

LogCapture::LogCapture(int level) : channel(new CaptureChannel)
{
    // Setting the root's channel reaches every existing logger and, through the root, the ones
    // created later; the root itself exists only once somebody asked for it.
    Poco::Logger::root();
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", level);
}

LogCapture::~LogCapture()
{
    // The loggers outlive this object, so they must let go of its channel here. Captures must not
    // overlap: a second one takes the loggers over from the first, and whichever is destroyed
    // first leaves both without further lines.
    Poco::Logger::setChannel("", nullptr);
    Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
}

std::vector<CapturedLine> LogCapture::lines() const
{
    return channel->lines();
}

std::vector<std::string> LogCapture::lines(const std::string& logger) const
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : channel->lines()) {
        if (line.logger == logger) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

bool LogCapture::contains(const std::string& text) const
{
    for (const CapturedLine& line : channel->lines()) {
        if (line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::size_t LogCapture::count(const std::string& text) const
{
    std::size_t found = 0;
    for (const CapturedLine& line : channel->lines()) {
        // A line adds one however often the text occurs in it.
        found += line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
}

std::string LogCapture::dump() const
{
    std::string text;
    for (const CapturedLine& line : channel->lines()) {
        text += "[" + line.logger + "] " + line.text + "\n";
    }
    return text;
}

void LogCapture::clear()
{
    channel->clear();
}

std::vector<std::string> linesAt(const LogCapture& capture, Poco::Message::Priority priority)
{
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        if (line.priority == priority) {
            texts.push_back(line.text.substr(line.text.find("]: ") + 3));
        }
    }
    return texts;
}

std::vector<std::string> levelTaggedLines(const LogCapture& capture)
{
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        const auto body = line.text.find("]: ");
        // The priority indexes the letters, which follow Poco's numbering from fatal at 1 to trace
        // at 8: a warning is 4 and gives "W", so "[TID 7][net]: slow" becomes "W: slow".
        texts.push_back(std::string(1, "?FCEWNIDT"[line.priority]) + ": "
                        + (body == std::string::npos ? line.text : line.text.substr(body + 3)));
    }
    return texts;
}

} // namespace testing_support
