#pragma once
// Shared by the online tests: a fresh machine root per fixture, files placed in its machine-wide
// client data folder, and runs of orv-environment-probe on such a root.

#include "testing/TemporaryMachineRoot.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace environment_test {

/// A fresh machine root that knows its machine-wide client data folder.
class MachineFixture {
public:
    MachineFixture();

    const std::filesystem::path& root() const { return root_.path(); }
    /// <root>/ProgramData/QuvCorp/Holvex, where the programs look for environment.json and config.json.
    std::string clientDataFolder() const;
    /// Writes the file into the client data folder; answers its full path.
    std::string writeClientFile(const std::string& name, const std::string& content) const;
    /// Writes the file at the root; answers its full path.
    std::string writeRootFile(const std::string& name, const std::string& content) const;

private:
    testing_support::TemporaryMachineRoot root_;
};

struct ProbeOutput {
    int exitCode = -1;
    /// "log <logger> <level>: <text>" lines, in order.
    std::vector<std::string> logs;
    /// Every other line, in order.
    std::vector<std::string> values;
};

/// Runs orv-environment-probe with the arguments on the machine root and collects what it printed.
ProbeOutput runProbe(const std::filesystem::path& root, const std::vector<std::string>& arguments);

/// The value printed as "<name>: <value>"; fails the test when there is none.
std::string probeValue(const ProbeOutput& output, const std::string& name);

/// Each actual line equals the expected one, or begins with it when the expected one ends in '*'.
::testing::AssertionResult linesMatch(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

/// The captured lines in the probe's form: "log <logger> <level>: <text without the thread prefix>".
std::vector<std::string> logLines(const testing_support::LogCapture& capture);

/// Replaces every "{path}" of the text.
std::string withPath(std::string text, const std::string& path);

} // namespace environment_test
