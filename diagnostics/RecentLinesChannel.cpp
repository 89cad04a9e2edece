/*
 * Collects message texts in memory and returns them as one string, oldest first. All channel
 * objects share one mutex, so logging and reading take turns.
 */
#include "diagnostics/RecentLinesChannel.h"

#include <mutex>

namespace holvex::service_library {

namespace {

std::mutex& bufferMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

RecentMemoryBufferChannel::~RecentMemoryBufferChannel() = default;

void RecentMemoryBufferChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> lock(bufferMutex());
    lines_.push_back(message.getText());
    // Trimmed after the append, so fewer than lineLimit lines remain.
    while (lines_.size() >= lineLimit) {
        lines_.pop_front();
    }
}

std::string RecentMemoryBufferChannel::contents() const
{
    std::lock_guard<std::mutex> lock(bufferMutex());
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace holvex::service_library
