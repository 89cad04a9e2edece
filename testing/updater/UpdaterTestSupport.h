#pragma once
// Shared by the updater's tests: a machine root and a scratch folder for each test, file contents,
// and the log lines of one level.

#include "foundation/TracedError.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;
/// The shared whole-file reader and writer, under the names the updater's tests use.
inline std::string content(const fs::path& path) { return testing_support::readFile(path); }
inline void write(const fs::path& path, const std::string& text) { testing_support::writeFile(path, text); }

/// The message of the TracedError that the action throws; "<no error>" when it throws nothing.
template <typename Action>
std::string tracedMessage(Action action)
{
    try {
        action();
    } catch (const holvex::error_handling::TracedError& error) {
        return error.message();
    }
    return "<no error>";
}

/// A machine of its own for each test (file attributes live there), with a scratch folder in it and
/// every log line captured.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() { fs::create_directories(scratch); }

    std::string path(const std::string& relative) const { return (scratch / relative).string(); }

    std::vector<std::string> lines(Poco::Message::Priority priority) const
    {
        return testing_support::linesAt(capture, priority);
    }

    testing_support::TemporaryMachineRoot machine;
    fs::path scratch = machine.path() / "scratch";
    testing_support::LogCapture capture;
};

} // namespace updater_test
