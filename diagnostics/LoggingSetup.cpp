#include "diagnostics/LoggingSetup.h"

#include "foundation/files/FileOperations.h"
#include "foundation/windows/OperatingSystem.h"
#include "diagnostics/BranchingChannel.h"
#include "diagnostics/BuildInformation.h"
#include "logging/LogTemplate.h"
#include "diagnostics/RecentLinesChannel.h"
#include "environment/Environment.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/DateTime.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>

#include <QFileInfo>
#include <QStorageInfo>

#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <map>
#include <mutex>
#include <vector>

namespace holvex::logging {

namespace {

/// The set-up runs once per process; the flag is set before anything can fail.
bool initialised = false;

Poco::AutoPtr<service_library::RecentMemoryBufferChannel>& recentLinesBuffer()
{
    static Poco::AutoPtr<service_library::RecentMemoryBufferChannel> buffer(
        new service_library::RecentMemoryBufferChannel);
    return buffer;
}

/// Every file channel of the process, so that a process about to end abruptly can flush them.
struct FileChannels {
    ~FileChannels()
    {
        // An orderly end: the loggers still hold the channels; their files are closed here.
        for (auto& channel : channels) {
            try {
                channel->close();
            } catch (...) {
            }
        }
    }
    std::mutex mutex;
    std::vector<Poco::AutoPtr<LogFileChannel>> channels;
};

FileChannels& fileChannels()
{
    static FileChannels channels;
    return channels;
}

/// The log pattern in local time, the local time of a line found through the C library's time-zone
/// rules, which it reads once. (The pattern formatter's own local time asks for the zone anew at
/// every line, which reads the time-zone file's status each time.)
class LocalTimePatternFormatter : public Poco::PatternFormatter {
public:
    LocalTimePatternFormatter() : Poco::PatternFormatter(logPattern)
    {
        setProperty(PROP_TIMES, "UTC");
    }

    void format(const Poco::Message& message, std::string& text) override
    {
        Poco::Message local(message);
        local.setTime(message.getTime() + localOffset(message.getTime()));
        Poco::PatternFormatter::format(local, text);
    }

private:
    /// How far local time is ahead of UTC at the time point.
    static Poco::Timestamp::TimeDiff localOffset(const Poco::Timestamp& time)
    {
        const std::time_t seconds = time.epochTime();
        try {
            const std::tm local = fmt::localtime(seconds);
            const Poco::DateTime asIfUtc(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec);
            return asIfUtc.timestamp() - Poco::Timestamp::fromEpochTime(seconds);
        } catch (const std::exception&) {
            // A time the C library cannot place: the line keeps UTC.
            return 0;
        }
    }
};

/// Hands what is written to it to the target stream one whole line at a time, so that a console
/// line costs one write, not one for the text and one for its line end.
class WholeLineBuffer : public std::streambuf {
public:
    explicit WholeLineBuffer(std::ostream& target) : target_(target) {}

protected:
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            line_.push_back(traits_type::to_char_type(character));
        }
        return traits_type::not_eof(character);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        line_.append(text, static_cast<std::size_t>(count));
        return count;
    }

    int sync() override
    {
        target_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
        target_.flush();
        line_.clear();
        return target_ ? 0 : -1;
    }

private:
    std::ostream& target_;
    std::string line_;
};

/// The console stream of the set-up over the target; the channel writes to it under its own lock.
class WholeLineStream : public std::ostream {
public:
    explicit WholeLineStream(std::ostream& target) : std::ostream(nullptr), buffer_(target) { rdbuf(&buffer_); }

private:
    WholeLineBuffer buffer_;
};

std::ostream& consoleStream(int consoleMode)
{
    // Made once and never destroyed: the loggers keep writing to it until the process ends.
    static WholeLineStream* const errorStream = new WholeLineStream(std::cerr);
    static WholeLineStream* const logStream = new WholeLineStream(std::clog);
    return consoleMode == 2 ? *errorStream : *logStream;
}

Poco::Channel::Ptr formatted(const Poco::Channel::Ptr& channel)
{
    return new Poco::FormattingChannel(createPatternFormatter(), channel);
}

Poco::AutoPtr<Poco::Channel> fileBranch(const file_system::Path& path, const LoggingConfiguration& configuration)
{
    return formatted(createFileChannel(path, configuration.maxLogFiles, configuration.maxLogFileSize));
}

/// The bitness of the operating system (this host has no 32-bit emulation to ask about).
operating_system::OsBitness operatingSystemBitness()
{
    const std::string architecture = Poco::Environment::osArchitecture();
    return architecture.find("64") != std::string::npos ? operating_system::OsBitness::Bits64
                                                         : operating_system::OsBitness::Bits32;
}

void logPlatformIdentification()
{
    const operating_system::OperatingSystem system = operating_system::detectOperatingSystem();
    const operating_system::OsBitness bitness = operatingSystemBitness();
    operating_system::WineInformation& wine = operating_system::wineInformation();
    bool isWine = false;
    std::string wineVersion;
    {
        std::lock_guard<std::mutex> lock(wine.mutex);
        isWine = wine.isWine;
        wineVersion = wine.text;
    }
    if (isWine) {
        logInformation("Platform identification: {} {}-bit, WINE {}", system, bitness, wineVersion);
    } else {
        logInformation("Platform identification: {} {}-bit", system, bitness);
    }
}

} // namespace

void initialiseLogging(const std::string& loggerName, const std::string& logFileName,
                       const LoggingConfiguration& configuration, const file_system::Path& logDirectory)
{
    const file_system::Path logFilePath = logDirectory / logFileName;
    configureLoggers(loggerName, logFilePath, buildVersionText(), buildTimeText(), configuration);

    logPlatformIdentification();

    const std::string fileSystemType = QStorageInfo(QStringLiteral(".")).fileSystemType().toStdString();
    if (fileSystemType.empty()) {
        logWarning("Got empty filesystem type for path '{}'", ".");
    }
    logInformation("Current working directory: '{}', filesystem: '{}'.",
                   QFileInfo(QStringLiteral(".")).canonicalFilePath().toStdString(), fileSystemType);
}

void initialiseConsoleLogging(const std::string& loggerName, const LoggingConfiguration& configuration)
{
    if (initialised) {
        return;
    }
    initialised = true;
    loggingState().defaultLoggerName = loggerName;
    Poco::AutoPtr<BranchingChannel> rootChannel(new BranchingChannel);
    rootChannel->addChannel(formatted(recentLinesBuffer()));
    rootChannel->addChannel(formatted(new Poco::ConsoleChannel(consoleStream(std::max(configuration.consoleMode, 1)))));
    Poco::Logger::root();
    Poco::Logger::setChannel("", rootChannel);
    Poco::Logger::get(loggerName).setLevel(std::clamp(configuration.level, 1, 8));
}

void configureLoggers(const std::string& loggerName, const file_system::Path& logFilePath,
                      const std::string& versionText, const std::string& buildTimeText,
                      const LoggingConfiguration& configuration)
{
    if (initialised) {
        return;
    }
    initialised = true;

    LoggingState& state = loggingState();
    state.defaultLoggerName = loggerName;

    createLogDirectory(logFilePath);

    const Poco::AutoPtr<Poco::Channel> fileChannel = fileBranch(logFilePath, configuration);
    const Poco::AutoPtr<Poco::Channel> memoryChannel = formatted(recentLinesBuffer());

    // Every line reaches every branch: a log file that fails loses its own copy alone.
    std::map<std::string, Poco::AutoPtr<BranchingChannel>> channelSplitters;
    if (configuration.splitLogs) {
        for (const LogChannel& channel : configuration.channels) {
            Poco::AutoPtr<BranchingChannel> splitter(new BranchingChannel);
            splitter->addChannel(fileBranch(channelLogFilePath(logFilePath, channel.name), configuration));
            splitter->addChannel(memoryChannel);
            channelSplitters[channel.name] = splitter;
        }
    }

    Poco::AutoPtr<BranchingChannel> rootChannel(new BranchingChannel);
    rootChannel->addChannel(fileChannel);
    rootChannel->addChannel(memoryChannel);

    if (configuration.consoleMode != 0) {
        const Poco::AutoPtr<Poco::Channel> consoleChannel =
            formatted(new Poco::ConsoleChannel(consoleStream(configuration.consoleMode)));
        rootChannel->addChannel(consoleChannel);
        for (auto& entry : channelSplitters) {
            entry.second->addChannel(consoleChannel);
        }
    }

    // Given to every existing logger too, so that a logger some code touched before the set-up
    // does not stay silent for the rest of the run.
    Poco::Logger::root();
    Poco::Logger::setChannel("", rootChannel);
    for (const auto& [name, splitter] : channelSplitters) {
        Poco::Logger::get(name).setChannel(splitter);
    }

    const bool production = environment::isProductionEnvironment();
    const auto logOpeningLines = [&](auto&& write) {
        if (production) {
            write("Log started. Application version: {} ({}).", versionText, buildTimeText);
        } else {
            write("Log started. Application version: {} Development ({}).", versionText, buildTimeText);
        }
        write("Operating system: {} {} ({})", Poco::Environment::osDisplayName(), Poco::Environment::osVersion(),
              Poco::Environment::osArchitecture());
    };
    logOpeningLines([](std::string_view format, const auto&... args) { logInformation(format, args...); });
    // The values come from a settings file: one the file channel cannot take is bounded, not fatal.
    if (const int size = boundedLogFileSize(configuration.maxLogFileSize); size != configuration.maxLogFileSize) {
        logWarning("The log file size of {} MB is out of range; using {} MB.", configuration.maxLogFileSize, size);
    }
    if (const int count = boundedLogFileCount(configuration.maxLogFiles); count != configuration.maxLogFiles) {
        logWarning("The number of log files to keep, {}, is out of range; using {}.", configuration.maxLogFiles,
                   count);
    }

    state.channels = configuration.channels;

    for (const auto& entry : channelSplitters) {
        const std::string& name = entry.first;
        logOpeningLines([&name](std::string_view format, const auto&... args) {
            logChannelInformation(name, format, args...);
        });
    }

    Poco::Logger::get(loggerName).setLevel(std::clamp(configuration.level, 1, 8));
    for (const LogChannel& channel : state.channels) {
        Poco::Logger::get(channel.name).setLevel(channel.level);
    }
}

bool createLogDirectory(const file_system::Path& logFilePath)
{
    const std::string folder = std::filesystem::path(logFilePath.text()).parent_path().string();
    // Through the layer, as the file's own opens: a process that refuses paths through links makes
    // and removes nothing through one. A link to a folder counts as the folder.
    const std::uint32_t attributes =
        folder.empty() ? oslayer::FILE_ATTRIBUTE_DIRECTORY : oslayer::getFileAttributes(folder);
    if (attributes != oslayer::INVALID_FILE_ATTRIBUTES && (attributes & oslayer::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    if ((attributes == oslayer::INVALID_FILE_ATTRIBUTES || oslayer::deleteFile(folder)) &&
        file_system::createFolders(folder)) {
        return true;
    }
    const oslayer::ErrorCode error = oslayer::getLastError();
    std::cerr << "Could not create directory for log at " << logFilePath.text() << ". " << oslayer::errorMessage(error)
              << " (" << error << ")\n";
    return false;
}

Poco::AutoPtr<Poco::PatternFormatter> createPatternFormatter()
{
    return new LocalTimePatternFormatter;
}

int boundedLogFileSize(int maxLogFileSize)
{
    return std::clamp(maxLogFileSize, 1, largestLogFileSize);
}

int boundedLogFileCount(int maxLogFiles)
{
    return std::max(maxLogFiles, 1);
}

Poco::AutoPtr<LogFileChannel> createFileChannel(const file_system::Path& path, int maxLogFiles, int maxLogFileSize)
{
    constexpr std::uint64_t megabyte = 1024 * 1024;
    Poco::AutoPtr<LogFileChannel> channel(new LogFileChannel(
        path.text(), static_cast<std::uint64_t>(boundedLogFileSize(maxLogFileSize)) * megabyte,
        boundedLogFileCount(maxLogFiles)));
    FileChannels& registry = fileChannels();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.channels.push_back(channel);
    return channel;
}

void flushLogFiles() noexcept
{
    FileChannels& registry = fileChannels();
    // A crash handler may run while another thread holds the registry: then nothing is flushed
    // rather than the process hanging on its way out.
    std::unique_lock<std::mutex> lock(registry.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    for (auto& channel : registry.channels) {
        try {
            // The next line opens the file again.
            channel->close();
        } catch (...) {
        }
    }
}

file_system::Path channelLogFilePath(const file_system::Path& logFilePath, const std::string& channelName)
{
    Poco::Path path(logFilePath.text());
    path.setBaseName(fmt::format("{}-{}", path.getBaseName(), channelName));
    return file_system::Path(path.toString());
}

std::string recentLogText()
{
    const Poco::AutoPtr<service_library::RecentMemoryBufferChannel>& buffer = recentLinesBuffer();
    if (buffer.isNull()) {
        throw Poco::NullPointerException("The buffer of recent log lines does not exist.");
    }
    return buffer->contents();
}

} // namespace holvex::logging
