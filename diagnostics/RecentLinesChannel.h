#pragma once
// The in-memory buffer of the most recent log lines, which problem messages send with a report.

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <deque>
#include <string>

namespace holvex::service_library {

/// Holds the texts of the last 49 messages it received; sits behind a formatting channel, so each
/// text is a whole formatted log line. All instances share one process-wide mutex.
class RecentMemoryBufferChannel : public Poco::Channel {
public:
    /// Fewer than this many lines are held: 49.
    static constexpr std::size_t lineLimit = 50;

    void log(const Poco::Message& message) override;

    /// Every held line from the oldest, each followed by "\n"; empty when nothing is held.
    std::string contents() const;

protected:
    ~RecentMemoryBufferChannel() override;

private:
    std::deque<std::string> lines_;
};

} // namespace holvex::service_library
