#pragma once
// Records every log line written to any Poco logger while it lives, so that tests can check what
// was logged, per logger, with its level.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct CapturedLine {
    std::string logger;
    Poco::Message::Priority priority;
    std::string text;
};

class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override;
    std::vector<CapturedLine> lines() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<CapturedLine> captured;
};

/// Points every logger (existing and future) at a recording channel and sets their level, for the
/// lifetime of the object; afterwards loggers have no channel and the information level again.
class LogCapture {
public:
    explicit LogCapture(int level = Poco::Message::PRIO_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    /// Texts of the lines written to one logger, in order.
    std::vector<std::string> lines(const std::string& logger) const;
    /// Whether any line of any logger contains the text.
    bool contains(const std::string& text) const;
    /// How many lines of any logger contain the text.
    std::size_t count(const std::string& text) const;
    /// All texts, one a line, for failure messages.
    std::string dump() const;
    void clear();

private:
    Poco::AutoPtr<CaptureChannel> channel;
};

/// The texts of the lines of one level, without their "[TID n][logger]: " prefix.
std::vector<std::string> linesAt(const LogCapture& capture, Poco::Message::Priority priority);

/// Every line as "<level letter>: <text>" ("W: text"), the prefix removed where there is one.
std::vector<std::string> levelTaggedLines(const LogCapture& capture);

} // namespace testing_support
