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

#include "diagnostics/LogFileChannel.h"
#include "foundation/files/Path.h"
#include "logging/LoggingConfiguration.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/PatternFormatter.h>

#include <cstdint>
#include <string>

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
