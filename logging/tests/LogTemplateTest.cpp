// logging/LogTemplate.h and logging/OutsideText.h: log calls, their levels and escaped outside text.

#include "logging/LogTemplate.h"
#include "oslayer/processes/Threads.h"
#include "testing/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace holvex::logging;
using testing_support::LogCapture;

namespace {

/// Counts how often it is formatted, to show when a log call skips formatting.
struct CountingArgument {
    mutable int* formatted;
};

class LogTemplateTest : public ::testing::Test {
protected:
    void SetUp() override { loggingState() = LoggingState{}; }
    void TearDown() override { loggingState() = LoggingState{}; }
};

std::string prefix(const std::string& logger)
{
    return fmt::format("[TID {}][{}]: ", oslayer::currentThreadId(), logger);
}

} // namespace

template <>
struct fmt::formatter<CountingArgument> : fmt::formatter<int> {
    template <typename Context>
    auto format(const CountingArgument& argument, Context& context) const
    {
        ++*argument.formatted;
        return fmt::formatter<int>::format(*argument.formatted, context);
    }
};

TEST_F(LogTemplateTest, PlainFormWritesPrefixedLineToDefaultLogger)
{
    LogCapture capture;
    loggingState().defaultLoggerName = "orv-launcher";
    logInformation("Loaded {} of {name}.", 3, fmt::arg("name", "games"));
    logDebug("debug {}", QString::fromUtf8("\u00fcber"));
    logWarning("size {}", QSize(1280, 720));

    const auto lines = capture.lines("orv-launcher");
    ASSERT_EQ(lines.size(), 3u) << capture.dump();
    EXPECT_EQ(lines[0], prefix("orv-launcher") + "Loaded 3 of games.");
    EXPECT_EQ(lines[1], prefix("orv-launcher") + "debug \u00fcber");
    EXPECT_EQ(lines[2], prefix("orv-launcher") + "size (1280 x 720)");
}

TEST_F(LogTemplateTest, LevelsFollowTheLoggerLevel)
{
    LogCapture capture(Poco::Message::PRIO_INFORMATION);
    logTrace("t");
    logDebug("d");
    logInformation("i");
    logNotice("n");
    logWarning("w");
    logError("e");
    logCritical("c");
    logFatal("f");
    std::vector<Poco::Message::Priority> priorities;
    for (const auto& line : capture.lines()) {
        priorities.push_back(line.priority);
    }
    EXPECT_EQ(priorities, (std::vector<Poco::Message::Priority>{
                              Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_NOTICE, Poco::Message::PRIO_WARNING,
                              Poco::Message::PRIO_ERROR, Poco::Message::PRIO_CRITICAL, Poco::Message::PRIO_FATAL}));
    EXPECT_FALSE(isDebugEnabled());
    EXPECT_FALSE(isTraceEnabled());
    Poco::Logger::get("Default").setLevel(Poco::Message::PRIO_DEBUG);
    EXPECT_TRUE(isDebugEnabled());
    EXPECT_FALSE(isTraceEnabled());
}

TEST_F(LogTemplateTest, BeforeSetUpNothingIsWritten)
{
    ::testing::internal::CaptureStderr();
    logError("nothing {}", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(isDebugEnabled());
}

TEST_F(LogTemplateTest, ExceptionFormAppendsTheExceptionText)
{
    LogCapture capture;
    logError(Poco::FileNotFoundException("settings.ini"), "Cannot read {}.", "settings");
    logWarning(Poco::Exception("plain"), "Zero code");
    const auto lines = capture.lines("Default");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], prefix("Default") + "Cannot read settings. Exception: File not found (settings.ini), code=0");
    EXPECT_EQ(lines[1], prefix("Default") + "Zero code Exception: Exception (plain), code=0");
}

TEST_F(LogTemplateTest, FormattingFailuresGoToStandardErrorOnly)
{
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    logError("one {} and none");
    logWarning("size {:d}", QSize(1, 2));
    logWarning("size {:?}", QSize(1, 2));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
    EXPECT_EQ(errors, "Logger Exception: argument not found\nLogger Exception: invalid type specifier\n"
                      "Logger Exception: invalid type specifier\n");
    // A fill character that happens to be '?' is no type.
    EXPECT_EQ(fmt::format("{:?<13}|{:s}", QSize(1280, 720), QSize(1, 2)), "(1280 x 720)?|(1 x 2)");
    logInformation("still {}", "working");
    EXPECT_EQ(capture.lines("Default").size(), 1u);
}

TEST_F(LogTemplateTest, ChannelFormWritesOnlyListedChannelsAtTheirLevel)
{
    LogCapture capture;
    int formatted = 0;
    logChannelDebug("Database", "lock {}", CountingArgument{&formatted});
    logChannelError("UnlistedChannelOfThisTest", "lock {}", CountingArgument{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(Poco::Logger::has("UnlistedChannelOfThisTest"), nullptr);

    loggingState().channels = {{6, "Database"}, {8, "timer"}};
    Poco::Logger::get("Database").setLevel(6);
    logChannelDebug("Database", "lock {}", CountingArgument{&formatted});
    logChannelInformation("Database", "lock {}", CountingArgument{&formatted});
    logChannelTrace("Timer", "not enabled: names are case-sensitive");
    EXPECT_EQ(capture.lines("Database"), std::vector<std::string>{prefix("Database") + "lock 2"});
    EXPECT_TRUE(capture.lines("Timer").empty());

    LogChannel entry;
    EXPECT_TRUE(findChannelConfiguration("timer", entry));
    EXPECT_EQ(entry, (LogChannel{8, "timer"}));
    EXPECT_FALSE(findChannelConfiguration("Timer", entry));
}

TEST_F(LogTemplateTest, LinesFromOtherThreadsCarryTheirOwnThreadId)
{
    LogCapture capture;
    std::uint32_t workerId = 0;
    std::thread worker([&] {
        workerId = oslayer::currentThreadId();
        logInformation("from worker");
    });
    worker.join();
    ASSERT_NE(workerId, oslayer::currentThreadId());
    EXPECT_EQ(capture.lines("Default"),
              std::vector<std::string>{fmt::format("[TID {}][Default]: from worker", workerId)});
}

/// Keeps every message it is given, whole.
class MessageChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
    }
    std::mutex mutex;
    std::vector<Poco::Message> messages;
};

TEST_F(LogTemplateTest, EachLineCarriesTheTimeThreadAndProcessOfItsCall)
{
    Poco::AutoPtr<MessageChannel> channel(new MessageChannel);
    loggingState().defaultLoggerName = "orv-updater";
    loggingState().channels = {LogChannel{6, "Timer"}};
    Poco::Logger::get("orv-updater").setChannel(channel);
    Poco::Logger::get("Timer").setChannel(channel);

    // Lines of a thread Poco knows by name, and of threads it does not know, in turn; each later
    // than the one before.
    struct Expected {
        std::string thread;
        long threadId;
        Poco::Message::Priority priority;
        std::string source;
        Poco::Timestamp notBefore;
        Poco::Timestamp notAfter;
    };
    std::vector<Expected> expected;
    const auto logAndExpect = [&](const std::string& thread, long threadId, auto&& log,
                                  Poco::Message::Priority priority, const std::string& source) {
        Expected entry{thread, threadId, priority, source, {}, {}};
        entry.notBefore.update();
        log();
        entry.notAfter.update();
        expected.push_back(entry);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    logAndExpect("", 0, [] { logWarning("first"); }, Poco::Message::PRIO_WARNING, "orv-updater");
    Poco::Thread worker("worker");
    worker.startFunc([&] {
        logAndExpect("worker", worker.id(), [] { logChannelInformation("Timer", "from worker"); },
                     Poco::Message::PRIO_INFORMATION, "Timer");
    });
    worker.join();
    std::thread plain([&] { logAndExpect("", 0, [] { logError("from a plain thread"); }, Poco::Message::PRIO_ERROR,
                                         "orv-updater"); });
    plain.join();

    Poco::Logger::get("orv-updater").setChannel(nullptr);
    Poco::Logger::get("Timer").setChannel(nullptr);
    ASSERT_EQ(channel->messages.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const Poco::Message& message = channel->messages[index];
        SCOPED_TRACE(message.getText());
        EXPECT_EQ(message.getThread(), expected[index].thread);
        EXPECT_EQ(message.getTid(), expected[index].threadId);
        EXPECT_EQ(message.getPriority(), expected[index].priority);
        EXPECT_EQ(message.getSource(), expected[index].source);
        EXPECT_EQ(message.getPid(), Poco::Process::id());
        EXPECT_GE(message.getTime(), expected[index].notBefore);
        EXPECT_LE(message.getTime(), expected[index].notAfter);
    }
}

TEST(OutsideText, EscapesControlCharactersAndCutsLongText)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string euro = "\xe2\x82\xac"; // three bytes
    const Case cases[] = {
        {"plain text, C:\\Users\\\xc3\xbc", 100, "plain text, C:\\Users\\\xc3\xbc"},
        {"prod\n2026-01-01 00:00:00.000 [Error] forged", 100, "prod\\n2026-01-01 00:00:00.000 [Error] forged"},
        {std::string("a\rb\tc\x1b[31md\x7f\x01", 13) + std::string(1, '\0') + "e", 100,
         "a\\rb\\tc\\x1b[31md\\x7f\\x01\\x00e"},
        {"", 0, ""},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef... [cut: 7 bytes in all]"},
        // The cut never splits a character: the euro sign at bytes 2..4 goes whole.
        {"ab" + euro + "cd", 3, "ab... [cut: 7 bytes in all]"},
        {"ab" + euro + "cd", 4, "ab... [cut: 7 bytes in all]"},
        {"ab" + euro + "cd", 5, "ab" + euro + "... [cut: 7 bytes in all]"},
        // Invalid UTF-8 (continuation bytes only) is cut at the limit.
        {std::string(8, '\x80'), 4, std::string(4, '\x80') + "... [cut: 8 bytes in all]"},
        {"x\ny", 1, "x... [cut: 3 bytes in all]"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(outsideText(entry.text, entry.limit), entry.expected);
    }
    const std::string document(400 * 1024, 'x');
    EXPECT_EQ(outsideText(document), std::string(outsideTextLimit, 'x') + "... [cut: 409600 bytes in all]");
}

TEST_F(LogTemplateTest, ExceptionMessagesAndChannelNamesFromOutsideStayOnOneLine)
{
    LogCapture capture;
    logError(Poco::DataFormatException("bad\nvalue"), "Reading failed.");
    EXPECT_EQ(capture.lines("Default"),
              std::vector<std::string>{prefix("Default")
                                       + "Reading failed. Exception: Bad data format (bad\\nvalue), code=0"});

    const std::string channel = "Timer]: x\n2026-01-01 [Error][TID 1][Database";
    loggingState().channels = {{6, channel}};
    logChannelInformation(channel, "started");
    EXPECT_EQ(capture.lines(channel),
              std::vector<std::string>{prefix("Timer]: x\\n2026-01-01 [Error][TID 1][Database") + "started"});
}
