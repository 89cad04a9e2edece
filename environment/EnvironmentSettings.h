#pragma once
// What environment.json in the machine-wide client data folder says about logging, endpoint hosts
// and the update channel. Read once per process, on first use; neither program writes the file.

#include "environment/EnvironmentFile.h"

#include "foundation/Optional.h"
#include "logging/LoggingConfiguration.h"
#include "logging/LoggingState.h"

#include <Poco/JSON/Object.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace holvex::environment {

/// Endpoint key ("auth", "users" ...) to the host that replaces the built-in one. A host may carry
/// a port ("127.0.0.1:8443").
using EndpointOverrides = std::unordered_map<std::string, std::string>;

struct EnvironmentSettings {
    static constexpr int defaultLoggingLevel = 6;
    static constexpr int defaultMaxLogFiles = 5;
    static constexpr int defaultMaxLogFileSize = 5;

    fundamentals::Optional<std::string> updateChannel;
    std::vector<logging::LogChannel> loggingChannels;
    /// A logging priority, 1 fatal ... 8 trace.
    int loggingLevel = defaultLoggingLevel;
    /// Rotated log files kept.
    int maxLogFiles = defaultMaxLogFiles;
    /// Megabytes per log file.
    int maxLogFileSize = defaultMaxLogFileSize;
    bool splitClientLogs = false;
    EndpointOverrides endpointOverrides;
    /// True when a regular file within the whole-file size limit stands at the path but could not be
    /// read (held past the reader's wait, refused, an I/O error): the values are the defaults, yet
    /// the file's may differ, so what depends on them (the update channel) is not to be acted on. A
    /// damaged or oversized file is not `unread` and gives the defaults.
    bool unread = false;

    /// The process-wide settings, loaded on the first call (concurrent first callers wait for that
    /// load) from the read of environmentSettingsPath() shared with environmentType()
    /// (EnvironmentFile::machine()), and never changed afterwards. Failures of the file are logged
    /// and give the defaults.
    static const EnvironmentSettings& instance();

    /// Reads the file at the path. A missing file gives the defaults silently; a file that cannot
    /// be read or parsed, or a value that breaks the read, gives the defaults after a logged line
    /// (marked `unread` when a regular file there could not be read).
    static EnvironmentSettings load(const std::string& filePath);
    /// The same for a file already looked at and read.
    static EnvironmentSettings load(const EnvironmentFile& file);
};

/// The logging set-up's configuration from the process-wide settings: their channels in order,
/// level, number and size of log files, the standard log stream as console and no split logs.
logging::LoggingConfiguration loggingConfiguration();

/// The "endpoints" object of the root, members in name order, every value as text. A content that
/// breaks the walk logs a warning and keeps the pairs read before it.
EndpointOverrides readEndpointOverrides(const Poco::JSON::Object& root);

/// The "loggingChannels" array of the root: names alone take `defaultLevel`, objects give "level"
/// and "name". An element of another kind is skipped with a warning; a content that breaks the walk
/// logs a warning and keeps the channels read before it.
std::vector<logging::LogChannel> readLoggingChannels(const Poco::JSON::Object& root, int defaultLevel);

} // namespace holvex::environment
