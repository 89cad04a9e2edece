#pragma once
// environment.json in the machine-wide client data folder: its path, and the file as its readers
// find it (whether a file stands there, and its bytes). The process-wide readers
// (EnvironmentSettings::instance() and environmentType()) share one look and one read of it; each
// parses the bytes by its own rules and logs its own lines.

#include "foundation/Optional.h"

#include <string>

namespace holvex::environment {

inline constexpr const char* environmentSettingsFileName = "environment.json";

/// The machine-wide client data folder joined with "environment.json". Throws a Poco exception when
/// the system gives no common application-data folder.
std::string environmentSettingsPath();

struct EnvironmentFile {
    std::string path;
    /// False when nothing, or something other than a file (a folder), stands at the path; the
    /// readers say nothing then.
    bool exists = false;
    /// The whole content; none when the file exists but could not be read.
    fundamentals::Optional<std::string> content;

    /// Looks at the path once and, when a file stands there, reads it once.
    static EnvironmentFile read(const std::string& path);

    /// The file at environmentSettingsPath(), read by the first call of the process (concurrent
    /// first callers wait for that read) and never again. Throws a Poco exception when the system
    /// gives no common application-data folder; the next call then tries again.
    static const EnvironmentFile& machine();
};

} // namespace holvex::environment
