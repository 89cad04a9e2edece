#pragma once
// Shared by the logging tests: runs of orv-logging-probe in a process of their own, on a machine
// root of their own, and whole-file reads.

#include "testing/FileContents.h"

#include <string>
#include <vector>

namespace logging_test {

struct ProbeRun {
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
};

/// Runs orv-logging-probe with the arguments in the working folder, on a fresh machine root whose
/// environment.json holds the given text (none when empty).
ProbeRun runProbe(const std::vector<std::string>& arguments, const std::string& workingFolder,
                  const std::string& environmentJson = {});

using testing_support::readFile;
std::vector<std::string> lines(const std::string& text);

/// The machine root of the in-process tests: a development environment, so reports carry the host
/// name and ethernet address.
inline constexpr const char* inProcessEnvironmentJson = R"({"environmentType": "development"})";

} // namespace logging_test
