#pragma once
// Connecting the programs' loggers to their log file, the console and the buffer of recent lines.
//
// Each program calls initialiseLogging once, on its main thread, before anything else logs and
// before it starts other threads. Every logger writes through one pattern,
// "%Y-%m-%d %H:%M:%S.%i [%p][%T (%I)] %t" in local time, to a rotating log file, to the buffer of
// the 49 most recent lines and, unless switched off, to the console. With split logs each
// configured channel writes to a file of its own beside the main one. A log file that cannot be
// made or written costs its own copy of the lines only (diagnostics/BranchingChannel.h): the recent
// lines and the console still get every one, and the failure is written to standard error once.

#include "foundation/Path.h"
#include "logging/LoggingConfiguration.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/PatternFormatter.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class ArchiveStrategy;
class LogFile;
class PurgeStrategy;
} // namespace Poco

namespace holvex::logging {

/// The pattern of every log line.
inline constexpr const char* logPattern = "%Y-%m-%d %H:%M:%S.%i [%p][%T (%I)] %t";

/// Sets logging up (configureLoggers with the build's version and build time), then logs the
/// platform identification, a warning when the working folder's file-system type is unknown, and
/// the working folder. A second call changes nothing but logs those lines again.
void initialiseLogging(const std::string& loggerName, const std::string& logFileName,
                       const LoggingConfiguration& configuration, const file_system::Path& logDirectory);

/// Sets logging up on the console alone, for a run that may write no file: every line goes to the
/// console stream the configuration names (the standard log stream when it names none) and to the
/// recent lines, and no log file or folder is made. Later calls of this or initialiseLogging change nothing.
void initialiseConsoleLogging(const std::string& loggerName, const LoggingConfiguration& configuration);

/// Builds the channels, names the program's logger, writes the opening lines and sets the levels,
/// the first time it is called in the process; later calls do nothing.
void configureLoggers(const std::string& loggerName, const file_system::Path& logFilePath,
                      const std::string& versionText, const std::string& buildTimeText,
                      const LoggingConfiguration& configuration);

/// Makes sure the folder of the log file exists, replacing a file that stands in its place. A
/// failure is written to standard error and answers false.
bool createLogDirectory(const file_system::Path& logFilePath);

/// A formatter with the log pattern, in local time.
Poco::AutoPtr<Poco::PatternFormatter> createPatternFormatter();

/// The largest log file size in megabytes; a larger configured size is bounded to it.
inline constexpr int largestLogFileSize = 2047;

/// The size the file channel is given for a configured size: at least 1 and at most
/// largestLogFileSize megabytes.
int boundedLogFileSize(int maxLogFileSize);
/// The number of rotated files the file channel is given for a configured number: at least 1.
int boundedLogFileCount(int maxLogFiles);

/// A log file written line by line and rotated by size.
///
/// Each line, with its line end, is in the file when log returns (one write for a line shorter than
/// the file stream's 4 KiB buffer), so a process killed right after logging loses none of its lines.
/// The file is opened for appending at the first line (or by open) and created if need be.
///
/// When the file has reached the rotation size, the next line first rotates it: the file is renamed
/// to "<path>.0", older rotated files move up by one ("<path>.0" to "<path>.1", ...), a new file is
/// started and the oldest rotated files beyond the purge count are deleted. A file that cannot be
/// renamed is kept and written on; the next line tries again.
///
/// The channel reads the file's size when it opens it and after a rotation, and adds the length of
/// what it writes in between, so a line costs no question to the file. What another program writes
/// to the same file meanwhile is not counted: its appends make the rotation late by their length, a
/// truncation makes it early. Lines are appended at the file's end whatever its size, so neither
/// loses or overwrites a line.
class LogFileChannel : public Poco::Channel {
public:
    LogFileChannel(std::string path, std::uint64_t rotationSize, int purgeCount);

    /// Opens the file, if it is not open.
    void open() override;
    /// Closes the file; the next line opens it again.
    void close() override;
    /// Writes the message's text and a line end, rotating the file first when it has reached the
    /// rotation size. Throws when the file cannot be opened or written; after a failed write the
    /// next line opens the file again (a disk that was full may have room by then).
    void log(const Poco::Message& message) override;

    const std::string& path() const;
    /// The size in bytes at which the file is rotated.
    std::uint64_t rotationSize() const;
    /// The number of rotated files kept.
    int purgeCount() const;

protected:
    ~LogFileChannel() override;

private:
    void openFile();
    void rotate();

    const std::string path_;
    const std::uint64_t rotationSize_;
    const int purgeCount_;
    const std::unique_ptr<Poco::ArchiveStrategy> archive_;
    const std::unique_ptr<Poco::PurgeStrategy> purge_;
    std::mutex mutex_;
    std::unique_ptr<Poco::LogFile> file_;
    std::uint64_t size_ = 0;
};

/// A file channel on the path that rotates at maxLogFileSize megabytes and keeps maxLogFiles rotated
/// files, both bounded as above (the set-up logs a warning when it bounds a configured value).
Poco::AutoPtr<LogFileChannel> createFileChannel(const file_system::Path& path, int maxLogFiles, int maxLogFileSize);

/// Closes the files of the channels made by createFileChannel, for a process that is about to end
/// without running its destructors (_exit after a crash). Their lines are already in the files.
/// Never throws.
void flushLogFiles() noexcept;

/// The log file path with "-<channel>" appended to its base name: logs/ORVlauncher.log and
/// "Database" give logs/ORVlauncher-Database.log.
file_system::Path channelLogFilePath(const file_system::Path& logFilePath, const std::string& channelName);

/// The recent log lines, oldest first, each followed by "\n". Throws Poco::NullPointerException
/// when the buffer does not exist.
std::string recentLogText();

} // namespace holvex::logging
