// diagnostics/LoggingSetup.h: log files, their rotation, the branches and the recent lines.

#include "diagnostics/BranchingChannel.h"
#include "diagnostics/LoggingSetup.h"
#include "diagnostics/RecentLinesChannel.h"
#include "diagnostics/tests/LoggingTestSupport.h"
#include "testing/FileContents.h"
#include "testing/LinkRefusal.h"
#include "testing/PowerCutVolume.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/processes/Threads.h"

#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

namespace {

using logging_test::lines;
using logging_test::readFile;
using logging_test::runProbe;
using testing_support::TemporaryDirectory;

/// The text after the log pattern's prefix and the template's "[TID n][logger]: ".
std::string lineText(const std::string& line)
{
    const std::size_t position = line.find("]: ");
    return position == std::string::npos ? line : line.substr(position + 3);
}

std::vector<std::string> lineTexts(const std::string& text)
{
    std::vector<std::string> result;
    for (const std::string& line : lines(text)) {
        result.push_back(lineText(line));
    }
    return result;
}

std::size_t countContaining(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (const std::string& line : lines(text)) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// A whole line of the fixed pattern: local date and time with milliseconds, priority, thread name and
// number, then the log template's prefix.
const std::regex patternLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[[A-Za-z]+\]\[[^\]]* \(\d+\)\] \[TID \d+\]\[[^\]]+\]: .*)");

TEST(RecentLinesBuffer, KeepsTheLast49LinesInOrder)
{
    Poco::AutoPtr<holvex::service_library::RecentMemoryBufferChannel> buffer(
        new holvex::service_library::RecentMemoryBufferChannel);
    EXPECT_EQ(buffer->contents(), "");

    for (int line = 1; line <= 60; ++line) {
        buffer->log(Poco::Message("test", "line " + std::to_string(line), Poco::Message::PRIO_INFORMATION));
    }
    std::string expected;
    for (int line = 12; line <= 60; ++line) {
        expected += "line " + std::to_string(line) + "\n";
    }
    EXPECT_EQ(buffer->contents(), expected);
}

TEST(LogFiles, FileChannelRotatesBySizeAndKeepsTheConfiguredNumberOfFiles)
{
    struct Case {
        int maxLogFiles;
        int maxLogFileSize;
        std::uint64_t rotationMegabytes;
        int purgeCount;
    };
    // Sizes out of range, and counts below one, are bounded.
    for (const Case& entry : {Case{3, 10, 10, 3}, Case{5, 5, 5, 5}, Case{1, 2047, 2047, 1}, Case{0, 2048, 2047, 1},
                              Case{-1, 4096, 2047, 1}, Case{2147483647, 2147483647, 2047, 2147483647},
                              Case{5, 0, 1, 5}, Case{5, -4096, 1, 5}}) {
        SCOPED_TRACE(::testing::Message() << entry.maxLogFiles << " files of " << entry.maxLogFileSize << " MB");
        const Poco::AutoPtr<holvex::logging::LogFileChannel> channel = holvex::logging::createFileChannel(
            holvex::file_system::Path("/tmp/logs/ORVlauncher.log"), entry.maxLogFiles, entry.maxLogFileSize);
        EXPECT_EQ(channel->rotationSize(), entry.rotationMegabytes * 1024 * 1024);
        EXPECT_EQ(channel->purgeCount(), entry.purgeCount);
        EXPECT_EQ(channel->path(), "/tmp/logs/ORVlauncher.log");
    }
}

/// The entries of a folder, by name, with their contents (a folder's: "<folder>").
std::map<std::string, std::string> filesIn(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = entry.is_directory() ? "<folder>" : readFile(entry.path());
    }
    return files;
}

/// Line <number> of the rotation tests: 24 characters, 25 bytes in the file.
std::string rotationLine(int number)
{
    return fmt::format("rotation test line {:05}", number);
}

std::string rotationLines(int first, int last)
{
    std::string text;
    for (int number = first; number <= last; ++number) {
        text += rotationLine(number) + "\n";
    }
    return text;
}

void logText(Poco::Channel& channel, const std::string& text)
{
    channel.log(Poco::Message("LogFiles", text, Poco::Message::PRIO_INFORMATION));
}

/// A run the rotation tests share: a file of 60 bytes from an earlier run, a channel rotating at
/// 100 bytes that keeps two rotated files, twelve lines of 25 bytes.
void logTwelveLinesRotatingAt100Bytes(Poco::Channel& channel, const std::string& path)
{
    for (int number = 1; number <= 12; ++number) {
        if (number == 11) {
            // The third rotation deletes the oldest rotated file by its modification time: the times
            // are set apart so that the files written within the same second have an order.
            const Poco::Timestamp now;
            Poco::File(path + ".1").setLastModified(now - 300 * Poco::Timestamp::resolution());
            Poco::File(path + ".0").setLastModified(now - 200 * Poco::Timestamp::resolution());
            Poco::File(path).setLastModified(now - 100 * Poco::Timestamp::resolution());
        }
        logText(channel, rotationLine(number));
    }
    channel.close();
}

TEST(LogFiles, ALoggedLineIsInTheFileWhenTheCallReturns)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("ORVupdater.log");
    testing_support::writeFile(path, "from an earlier run\n");
    holvex::logging::LoggingState& state = holvex::logging::loggingState();
    const holvex::logging::LoggingState previous = state;
    state.defaultLoggerName = "LogFilesAtOnce";
    Poco::Logger& logger = Poco::Logger::get(state.defaultLoggerName);
    logger.setChannel(holvex::logging::createFileChannel(holvex::file_system::Path(path), 3, 1));
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    // Nothing else is logged, closed or flushed in between: a kill at any of these points would
    // find every line logged so far in the file.
    std::string expected = "from an earlier run\n";
    for (const char* text : {"first", "second", "third"}) {
        holvex::logging::logInformation("{}", text);
        expected += fmt::format("[TID {}][LogFilesAtOnce]: {}\n", oslayer::currentThreadId(), text);
        EXPECT_EQ(readFile(path), expected);
    }

    logger.setChannel(nullptr);
    state = previous;
}

TEST(LogFiles, TheFileRotatesWhenItHasReachedTheSizeAndKeepsTheNewestRotatedFiles)
{
    TemporaryDirectory ours;
    TemporaryDirectory pocos;
    const std::string earlierRun = std::string(59, 'x') + "\n";
    testing_support::writeFile(ours.file("ORVupdater.log"), earlierRun);
    testing_support::writeFile(pocos.file("ORVupdater.log"), earlierRun);

    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(
        new holvex::logging::LogFileChannel(ours.file("ORVupdater.log"), 100, 2));
    logTwelveLinesRotatingAt100Bytes(*channel, ours.file("ORVupdater.log"));

    // The size counts from the 60 bytes found at opening: the file has reached 100 bytes after two
    // lines, so the third starts a new file. From there it counts from the new file's 0 bytes:
    // every fourth line after that starts one.
    const std::map<std::string, std::string> expected{
        {"ORVupdater.log", rotationLines(11, 12)},
        {"ORVupdater.log.0", rotationLines(7, 10)},
        {"ORVupdater.log.1", rotationLines(3, 6)},
    };
    EXPECT_EQ(filesIn(ours.path()), expected);

    // Poco's own file channel, which asks the file its size before every line, rotates the same.
    Poco::AutoPtr<Poco::FileChannel> pocoChannel(new Poco::FileChannel(pocos.file("ORVupdater.log")));
    pocoChannel->setProperty(Poco::FileChannel::PROP_ROTATION, "100");
    pocoChannel->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "2");
    logTwelveLinesRotatingAt100Bytes(*pocoChannel, pocos.file("ORVupdater.log"));
    EXPECT_EQ(filesIn(pocos.path()), expected);
}

TEST(LogFiles, LinesAreAppendedAfterWhatAnotherProgramWroteOrCut)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("ORVlauncher.log");
    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(new holvex::logging::LogFileChannel(path, 100, 3));

    logText(*channel, rotationLine(1));
    logText(*channel, rotationLine(2));
    {
        std::ofstream other(path, std::ios::app);
        other << "a second instance\n";
    }
    logText(*channel, rotationLine(3));
    EXPECT_EQ(readFile(path), rotationLines(1, 2) + "a second instance\n" + rotationLine(3) + "\n");

    // The user empties the file: the next line starts it, with nothing before it.
    { std::ofstream cut(path, std::ios::trunc); }
    logText(*channel, rotationLine(4));
    EXPECT_EQ(readFile(path), rotationLines(4, 4));

    // The channel counts 100 bytes written (what the other program added or cut is not counted), so
    // the file rotates early, with all its lines.
    logText(*channel, rotationLine(5));
    channel->close();
    const std::map<std::string, std::string> expected{{"ORVlauncher.log", rotationLines(5, 5)},
                                                      {"ORVlauncher.log.0", rotationLines(4, 4)}};
    EXPECT_EQ(filesIn(directory.path()), expected);
}

// A full disk fails a write: the next line opens the file again, so that lines reach it once there
// is room.
// A rotated file that cannot be deleted (marked read-only here; on Windows also one another user
// owns or another program holds) is the oldest at every purge from then on: the purge passes over it
// and deletes the others beyond the count, so the folder does not grow by a file at each rotation.
TEST(LogFiles, ARotatedFileThatCannotBeDeletedLeavesTheOthersPurged)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("ORVupdater.log");
    const std::string stuck = path + ".0";
    testing_support::writeFile(stuck, "from an earlier run\n");
    ASSERT_TRUE(oslayer::setFileAttributes(stuck, oslayer::FILE_ATTRIBUTE_READONLY));
    std::filesystem::last_write_time(stuck, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));

    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(new holvex::logging::LogFileChannel(path, 100, 2));
    for (int number = 1; number <= 40; ++number) {
        logText(*channel, rotationLine(number));
    }
    channel->close();

    const std::map<std::string, std::string> files = filesIn(directory.path());
    EXPECT_LE(files.size(), 4u) << ::testing::PrintToString(files);
    EXPECT_EQ(files.at("ORVupdater.log"), rotationLines(37, 40));
    std::size_t earlierRun = 0;
    for (const auto& [name, text] : files) {
        earlierRun += text == "from an earlier run\n" ? 1 : 0;
    }
    EXPECT_EQ(earlierRun, 1u);
}

// Rotated files written while the clock stood a year ahead keep that last write once the clock is
// set right: the purge must still keep the files it has just rotated, not those stale ones.
TEST(LogFiles, RotatedFilesWrittenUnderAClockSetAheadArePurgedBeforeFreshOnes)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("ORVupdater.log");
    const auto yearAhead = std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 365);
    for (const char* suffix : {".0", ".1"}) {
        testing_support::writeFile(path + suffix, "written a year ahead\n");
        std::filesystem::last_write_time(path + suffix, yearAhead);
    }

    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(new holvex::logging::LogFileChannel(path, 100, 2));
    for (int number = 1; number <= 12; ++number) {
        logText(*channel, rotationLine(number));
    }
    channel->close();

    const std::map<std::string, std::string> expected{
        {"ORVupdater.log", rotationLines(9, 12)},
        {"ORVupdater.log.0", rotationLines(5, 8)},
        {"ORVupdater.log.1", rotationLines(1, 4)},
    };
    EXPECT_EQ(filesIn(directory.path()), expected);
}

TEST(LogFiles, AFailedWriteIsFollowedByAFreshOpen)
{
    testing_support::PowerCutVolume::Options options;
    options.kind = testing_support::PowerCutVolume::Kind::Tmpfs;
    testing_support::PowerCutVolume volume(options);
    const std::string path = (volume.path() / "ORVlauncher.log").string();
    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(new holvex::logging::LogFileChannel(path, 100, 3));
    volume.fillLeaving(0);
    EXPECT_THROW(logText(*channel, rotationLine(1)), Poco::WriteFileException);
    EXPECT_THROW(logText(*channel, rotationLine(2)), Poco::WriteFileException);

    volume.removeFiller();
    logText(*channel, rotationLine(3));
    channel->close();
    EXPECT_EQ(readFile(path), rotationLines(3, 3));
}

/// In a process that refuses links: a channel opens root/logs/ORVupdater.log and writes a line, then
/// `swapped` (the logs folder or the folder above it) moves to `moved` and a link to `target` takes
/// its place; the channel writes lines enough for two rotations and is closed and written to again,
/// and the log folder is made for a second file. Exits 0 once everything was tried.
void logOnWhileALinkIsSwappedIn(const std::string& path, const std::filesystem::path& swapped,
                                const std::filesystem::path& moved, const std::filesystem::path& target)
{
    testing_support::refuseLinksInThisProcess();
    Poco::AutoPtr<holvex::logging::LogFileChannel> channel(new holvex::logging::LogFileChannel(path, 100, 1));
    logText(*channel, rotationLine(1));
    std::filesystem::rename(swapped, moved);
    std::filesystem::create_directory_symlink(target, swapped);
    const auto tryTo = [](const std::function<void()>& step) {
        try {
            step();
        } catch (const Poco::Exception&) {
            // Refused: what the test looks at is what stayed.
        }
    };
    for (int number = 2; number <= 10; ++number) {
        tryTo([&] { logText(*channel, rotationLine(number)); });
    }
    channel->close();
    tryTo([&] { logText(*channel, rotationLine(11)); });
    holvex::logging::createLogDirectory(
        holvex::file_system::Path((std::filesystem::path(path).parent_path() / "new" / "other.log").string()));
    std::_Exit(0);
}

// A process that refuses links (an elevated updater) writes its lines on into the file it opened,
// and opens, renames, deletes and makes nothing through a link swapped in at any level of the way to
// the log file since: the rotation the lines call for is refused, and so are the opens that follow.
TEST(LogFiles, AProcessThatTrustsNoRedirectionRotatesAndOpensNothingThroughALinkSwappedIn)
{
    for (const char* level : {"logs", ""}) {
        SCOPED_TRACE(std::string("the link at '") + level + "'");
        TemporaryDirectory root;
        const std::filesystem::path install = std::filesystem::path(root.path()) / "install";
        const std::filesystem::path logs = install / "logs";
        const std::filesystem::path swapped = *level != '\0' ? logs : install;
        const std::filesystem::path target = std::filesystem::path(root.path()) / "elsewhere";
        // Where the link leads: a log file that has reached its size and a rotated one, for a
        // rotation to rename and a purge to delete.
        const std::filesystem::path targetLogs = *level != '\0' ? target : target / "logs";
        testing_support::writeFile(targetLogs / "ORVupdater.log", std::string(200, 'x') + "\n");
        testing_support::writeFile(targetLogs / "ORVupdater.log.0", "rotated\n");
        std::filesystem::create_directories(logs);
        const std::map<std::string, std::string> before = filesIn(targetLogs.string());

        EXPECT_EXIT(logOnWhileALinkIsSwappedIn((logs / "ORVupdater.log").string(), swapped,
                                               std::filesystem::path(root.path()) / "moved", target),
                    ::testing::ExitedWithCode(0), "");

        EXPECT_EQ(filesIn(targetLogs.string()), before);
        // The lines up to the rotation, in the file the channel had open.
        const std::filesystem::path moved = std::filesystem::path(root.path()) / "moved";
        const std::filesystem::path movedLogs = *level != '\0' ? moved : moved / "logs";
        EXPECT_EQ(filesIn(movedLogs.string()),
                  (std::map<std::string, std::string>{{"ORVupdater.log", rotationLines(1, 4)}}));
    }
}

/// A branch that throws while told to, and records the lines it takes.
class FlakyChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override
    {
        if (failing) {
            throw Poco::WriteFileException("the disk is full");
        }
        taken.push_back(message.getText());
    }
    bool failing = false;
    std::vector<std::string> taken;
};

// Each line reaches every branch whatever an earlier branch does; the failing branch is reported
// on standard error when it starts failing, not on every line, and again when it fails anew after
// taking a line.
TEST(LogBranches, EveryLineReachesEveryBranchAndAFailureIsToldOncePerSpell)
{
    Poco::AutoPtr<FlakyChannel> file(new FlakyChannel);
    Poco::AutoPtr<FlakyChannel> memory(new FlakyChannel);
    Poco::AutoPtr<holvex::logging::BranchingChannel> root(new holvex::logging::BranchingChannel);
    root->addChannel(file);
    root->addChannel(memory);
    const std::vector<std::pair<bool, const char*>> steps{{true, "one"},   {true, "two"},   {true, "three"},
                                                          {false, "four"}, {true, "five"}, {true, "six"}};
    ::testing::internal::CaptureStderr();
    for (const auto& [fails, text] : steps) {
        file->failing = fails;
        logText(*root, text);
    }
    const std::vector<std::string> errors = lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(memory->taken, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
    EXPECT_EQ(file->taken, std::vector<std::string>{"four"});
    EXPECT_EQ(errors, std::vector<std::string>(2, "Logger Exception: Cannot write file(the disk is full), code 0"));
}

TEST(LogFiles, ChannelFileNameAppendsTheChannelToTheBaseName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/data/logs/ORVlauncher.log", "/data/logs/ORVlauncher-Database.log"},
        {"/data/logs/ORVupdater-BackgroundNormal.log", "/data/logs/ORVupdater-BackgroundNormal-Database.log"},
        {"/data/logs/ORVlauncher-1700000000.log", "/data/logs/ORVlauncher-1700000000-Database.log"},
    };
    for (const auto& [logFile, expected] : cases) {
        EXPECT_EQ(holvex::logging::channelLogFilePath(holvex::file_system::Path(logFile), "Database").text(), expected);
    }
}

TEST(LogFiles, PatternWritesLocalTimeWithMillisecondsPriorityAndThread)
{
    const char* previous = std::getenv("TZ");
    const std::string previousZone = previous != nullptr ? previous : "";
    // Five hours east of UTC, no daylight saving: local time is visibly not UTC.
    ::setenv("TZ", "UTC-5", 1);
    ::tzset();

    Poco::Message message("Default", "[TID 7][Default]: hello", Poco::Message::PRIO_ERROR);
    message.setTime(Poco::Timestamp(Poco::Timestamp::TimeVal(1700000000123000)));  // 2023-11-14 22:13:20.123 UTC
    message.setThread("worker");
    message.setTid(7);
    std::string text;
    holvex::logging::createPatternFormatter()->format(message, text);

    if (previous != nullptr) {
        ::setenv("TZ", previousZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(text, "2023-11-15 03:13:20.123 [Error][worker (7)] [TID 7][Default]: hello");
}

TEST(LogFiles, LogDirectoryIsCreatedAndReplacesAFileInItsPlace)
{
    TemporaryDirectory directory;

    EXPECT_TRUE(holvex::logging::createLogDirectory(holvex::file_system::Path(directory.file("a/b/logs/x.log"))));
    EXPECT_TRUE(Poco::File(directory.file("a/b/logs")).isDirectory());

    testing_support::writeFile(directory.file("logs"), "not a folder");
    EXPECT_TRUE(holvex::logging::createLogDirectory(holvex::file_system::Path(directory.file("logs/x.log"))));
    EXPECT_TRUE(Poco::File(directory.file("logs")).isDirectory());
}

TEST(LogFiles, LogDirectoryFailureIsWrittenToStandardError)
{
    TemporaryDirectory directory;
    testing_support::writeFile(directory.file("file"), "x");
    // A folder below a regular file cannot exist, whoever runs the test.
    const std::string logFile = directory.file("file/logs/x.log");

    ::testing::internal::CaptureStderr();
    const bool created = holvex::logging::createLogDirectory(holvex::file_system::Path(logFile));
    const std::string error = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(created);
    EXPECT_EQ(error.rfind("Could not create directory for log at " + logFile + ". ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '\n');
}

class LoggingProbe : public ::testing::Test {
protected:
    std::vector<std::string> arguments(std::vector<std::string> extra) const
    {
        std::vector<std::string> all{"--dir", logDirectory(), "--file", "ORVprobe.log"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::string logDirectory() const { return work.file("logs"); }
    std::string logFile(const std::string& name = "ORVprobe.log") const { return logDirectory() + "/" + name; }

    logging_test::ProbeRun run(std::vector<std::string> extra, const std::string& environmentJson = {}) const
    {
        logging_test::ProbeRun result = runProbe(arguments(std::move(extra)), work.path(), environmentJson);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        return result;
    }

    TemporaryDirectory work;
};

TEST_F(LoggingProbe, SplitChannelsWriteFilesOfTheirOwnAndTheMainFileOpensWithIdentification)
{
    const logging_test::ProbeRun result =
        run({"--console", "0", "--split", "--channel", "Database", "--channel", "Timer", "--lines", "3", "--recent"},
            R"({"environmentType": "development"})");

    const std::string mainLog = readFile(logFile());
    const std::vector<std::string> mainLines = lines(mainLog);
    ASSERT_GE(mainLines.size(), 7u) << mainLog;
    for (const std::string& line : mainLines) {
        EXPECT_TRUE(std::regex_match(line, patternLine)) << line;
    }
    EXPECT_TRUE(std::regex_match(lineText(mainLines[0]),
                                 std::regex(R"(Log started\. Application version: \d+\.\d+\.\d+\.\d+ Development )"
                                            R"(\(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\)\.)")))
        << mainLines[0];
    EXPECT_EQ(lineText(mainLines[1]).rfind("Operating system: Linux ", 0), 0u) << mainLines[1];
    EXPECT_EQ(lineText(mainLines[2]), "Platform identification: unsupported 64-bit");
    const std::string canonicalWork = QFileInfo(QString::fromStdString(work.path())).canonicalFilePath().toStdString();
    // A host that cannot name the folder's file system (a chroot, say) warns about it first.
    const std::size_t workLine = lineText(mainLines[3]).rfind("Got empty filesystem type", 0) == 0 ? 4 : 3;
    EXPECT_EQ(lineText(mainLines[workLine]).rfind("Current working directory: '" + canonicalWork + "', filesystem: '", 0),
              0u)
        << mainLines[workLine];
    EXPECT_EQ(lineText(mainLines[mainLines.size() - 3]), "probe line 1");
    EXPECT_EQ(lineText(mainLines.back()), "probe line 3");
    EXPECT_EQ(mainLog.find("probe channel line"), std::string::npos) << "channel lines belong in their own files";

    for (const std::string channel : {"Database", "Timer"}) {
        const std::string channelLog = readFile(logFile("ORVprobe-" + channel + ".log"));
        const std::vector<std::string> channelLines = lines(channelLog);
        ASSERT_EQ(channelLines.size(), 3u) << channelLog;
        for (const std::string& line : channelLines) {
            EXPECT_TRUE(std::regex_match(line, patternLine)) << line;
            EXPECT_NE(line.find("][" + channel + "]: "), std::string::npos) << line;
        }
        EXPECT_EQ(lineText(channelLines[0]), lineText(mainLines[0]));
        EXPECT_EQ(lineText(channelLines[1]), lineText(mainLines[1]));
        EXPECT_EQ(lineText(channelLines[2]), "probe channel line");
    }

    // The buffer of recent lines receives the lines of all three files.
    const std::string recent = result.standardOutput.substr(result.standardOutput.find("--- recent ---\n") + 15);
    EXPECT_EQ(countContaining(recent, "Log started."), 3u) << recent;
    EXPECT_EQ(countContaining(recent, "probe channel line"), 2u) << recent;
    EXPECT_EQ(countContaining(recent, "probe line "), 3u) << recent;
}

TEST_F(LoggingProbe, SizesAndCountsOutOfRangeAreBoundedWithAWarning)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {{"--size", "4096"}, {"The log file size of 4096 MB is out of range; using 2047 MB."}},
        {{"--size", "8192"}, {"The log file size of 8192 MB is out of range; using 2047 MB."}},
        {{"--size", "2147483647"}, {"The log file size of 2147483647 MB is out of range; using 2047 MB."}},
        {{"--size", "0", "--files", "0"},
         {"The log file size of 0 MB is out of range; using 1 MB.",
          "The number of log files to keep, 0, is out of range; using 1."}},
        {{"--size", "2047", "--files", "-3"}, {"The number of log files to keep, -3, is out of range; using 1."}},
        {{"--size", "1"}, {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.options));
        std::vector<std::string> options = entry.options;
        options.insert(options.end(), {"--console", "0", "--lines", "1"});
        const logging_test::ProbeRun result = run(options);
        std::vector<std::string> warnings;
        for (const std::string& line : lines(readFile(logFile()))) {
            if (line.find(" [Warning][") != std::string::npos && line.find("filesystem type") == std::string::npos) {
                warnings.push_back(lineText(line));
            }
        }
        EXPECT_EQ(warnings, entry.warnings);
        EXPECT_NE(readFile(logFile()).find("probe line 1"), std::string::npos);
        Poco::File(logDirectory()).remove(true);
    }
}

TEST_F(LoggingProbe, RecentLogTextHoldsTheLast49Lines)
{
    const logging_test::ProbeRun result = run({"--console", "0", "--lines", "60", "--recent"});

    const std::string marker = "--- recent ---\n";
    ASSERT_NE(result.standardOutput.find(marker), std::string::npos) << result.standardOutput;
    const std::string recent = result.standardOutput.substr(result.standardOutput.find(marker) + marker.size());
    std::vector<std::string> expected;
    for (int line = 12; line <= 60; ++line) {
        expected.push_back("probe line " + std::to_string(line));
    }
    EXPECT_EQ(lineTexts(recent), expected);
    EXPECT_EQ(recent.back(), '\n');
    for (const std::string& line : lines(recent)) {
        EXPECT_TRUE(std::regex_match(line, patternLine)) << line;
    }
}

TEST_F(LoggingProbe, AFileWhereTheLogFolderShouldBeIsReplacedByTheFolder)
{
    testing_support::writeFile(logDirectory(), "in the way");

    run({"--console", "0", "--lines", "1"});

    EXPECT_TRUE(Poco::File(logDirectory()).isDirectory());
    EXPECT_NE(readFile(logFile()).find("probe line 1"), std::string::npos);
}

TEST_F(LoggingProbe, LevelsAreClampedForTheProgramAndKeptForChannels)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"--level", "0"}, {"level orv-probe 1"}},
        {{"--level", "9"}, {"level orv-probe 8"}},
        {{"--level", "6", "--channel", "Timer:9"}, {"level orv-probe 6", "level Timer 9"}},
        // A channel named like the program's logger is applied after the program's level.
        {{"--level", "3", "--channel", "orv-probe:9"}, {"level orv-probe 9", "level orv-probe 9"}},
        // The later entry of a name wins.
        {{"--channel", "Timer:2", "--channel", "Timer:7"}, {"level orv-probe 6", "level Timer 7", "level Timer 7"}},
    };
    for (const Case& entry : cases) {
        std::vector<std::string> options = entry.options;
        options.insert(options.end(), {"--console", "0", "--levels"});
        EXPECT_EQ(lines(run(options).standardOutput), entry.expected) << ::testing::PrintToString(entry.options);
    }
}

TEST_F(LoggingProbe, WarningLevelKeepsTheOpeningLinesButNotTheIdentification)
{
    run({"--console", "0", "--level", "4", "--lines", "1"});

    const std::string log = readFile(logFile());
    EXPECT_EQ(countContaining(log, "Log started. Application version: "), 1u) << log;
    EXPECT_EQ(countContaining(log, "Operating system: "), 1u) << log;
    EXPECT_EQ(countContaining(log, "Platform identification"), 0u) << log;
    EXPECT_EQ(countContaining(log, "Current working directory"), 0u) << log;
    EXPECT_EQ(countContaining(log, "probe line 1"), 0u) << log;
}

TEST_F(LoggingProbe, ConsoleModeChoosesWhetherLinesReachTheConsole)
{
    const std::pair<const char*, bool> cases[] = {{"0", false}, {"1", true}, {"2", true}, {"3", true}};
    for (const auto& [mode, expected] : cases) {
        const logging_test::ProbeRun result = run({"--console", mode, "--lines", "1"});
        EXPECT_EQ(countContaining(result.standardError, "probe line 1"), expected ? 1u : 0u)
            << "mode " << mode << ": " << result.standardError;
        if (expected) {
            for (const std::string& line : lines(result.standardError)) {
                EXPECT_TRUE(std::regex_match(line, patternLine)) << line;
            }
        }
    }
}

TEST_F(LoggingProbe, ASecondSetUpChangesNothingButRepeatsTheIdentificationLines)
{
    const logging_test::ProbeRun result = run({"--console", "0", "--level", "7", "--lines", "1", "--again", "--levels"});

    const std::string log = readFile(logFile());
    EXPECT_EQ(countContaining(log, "Log started."), 1u) << log;
    EXPECT_EQ(countContaining(log, "Platform identification"), 2u) << log;
    EXPECT_EQ(countContaining(log, "Current working directory"), 2u) << log;
    EXPECT_EQ(countContaining(log, "][orv-probe]: probe line 1"), 1u) << log;
    EXPECT_FALSE(Poco::File(logFile("other.log")).exists());
    EXPECT_EQ(lines(result.standardOutput), std::vector<std::string>{"level orv-probe 7"});
}

TEST_F(LoggingProbe, TheFirstLineNamesADevelopmentBuildOutsideProduction)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"environmentType": "production"})", R"(Log started\. Application version: [0-9.]+ \([0-9: -]+\)\.)"},
        {"", R"(Log started\. Application version: [0-9.]+ \([0-9: -]+\)\.)"},
        {R"({"environmentType": "test"})", R"(Log started\. Application version: [0-9.]+ Development \([0-9: -]+\)\.)"},
    };
    for (const auto& [environment, expected] : cases) {
        if (Poco::File(logDirectory()).exists()) {
            Poco::File(logDirectory()).remove(true);
        }
        run({"--console", "0"}, environment);
        const std::vector<std::string> logLines = lines(readFile(logFile()));
        ASSERT_FALSE(logLines.empty());
        EXPECT_TRUE(std::regex_match(lineText(logLines[0]), std::regex(expected))) << environment << ": " << logLines[0];
    }
}

// A log file that cannot be written (a full device) or made (its folder cannot exist) costs the
// file's copy of the lines alone: the recent lines and the console hold every line, and standard
// error tells of the failure once.
TEST_F(LoggingProbe, ALogFileThatFailsLeavesTheRecentLinesAndTheConsoleEveryLine)
{
    struct Case {
        const char* name;
        std::string logDirectory;
        std::function<void()> prepare;
        std::vector<std::string> reports;
    };
    const std::string blocked = work.file("blocked/logs");
    const std::vector<Case> cases{
        {"a full device", logDirectory(),
         [this] {
             std::filesystem::create_directories(logDirectory());
             std::filesystem::create_symlink("/dev/full", logFile());
         },
         {"Logger Exception: "}},
        {"a folder that cannot be made", blocked, [this] { testing_support::writeFile(work.file("blocked"), "a file"); },
         {"Could not create directory for log at " + blocked + "/ORVprobe.log. ", "Logger Exception: "}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.prepare();
        const logging_test::ProbeRun result = runProbe(
            {"--dir", entry.logDirectory, "--file", "ORVprobe.log", "--console", "1", "--lines", "3", "--recent"},
            work.path());
        EXPECT_EQ(result.exitCode, 0) << result.standardError;

        const std::string marker = "--- recent ---\n";
        ASSERT_NE(result.standardOutput.find(marker), std::string::npos) << result.standardOutput;
        const std::vector<std::string> recent =
            lineTexts(result.standardOutput.substr(result.standardOutput.find(marker) + marker.size()));
        std::vector<std::string> console;
        std::vector<std::string> reports;
        for (const std::string& line : lines(result.standardError)) {
            if (std::regex_match(line, patternLine)) {
                console.push_back(lineText(line));
            } else {
                reports.push_back(line);
            }
        }
        ASSERT_EQ(reports.size(), entry.reports.size()) << result.standardError;
        for (std::size_t index = 0; index < reports.size(); ++index) {
            EXPECT_EQ(reports[index].rfind(entry.reports[index], 0), 0u) << reports[index];
        }
        EXPECT_EQ(console, recent);
        ASSERT_GE(recent.size(), 7u) << result.standardError;
        EXPECT_EQ(recent[0].rfind("Log started. Application version: ", 0), 0u) << recent[0];
        EXPECT_EQ(std::vector<std::string>(recent.end() - 3, recent.end()),
                  (std::vector<std::string>{"probe line 1", "probe line 2", "probe line 3"}));
    }
}

} // namespace
