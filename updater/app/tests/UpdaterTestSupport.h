#pragma once
// Shared by the updater's tests: a machine root and a scratch folder for each test, file contents,
// and the log lines of one level.

#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

inline std::string content(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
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
