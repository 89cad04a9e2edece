#pragma once
// Helpers shared by the file-system tests: a scratch folder per test and the texts of log lines.

#include "logging/LoggingState.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace file_test_support {

namespace fs = std::filesystem;

/// The message part of each line written to the logger, without the "[TID n][logger]: " prefix.
inline std::vector<std::string> messages(const testing_support::LogCapture& capture, const std::string& logger)
{
    std::vector<std::string> texts;
    for (const std::string& line : capture.lines(logger)) {
        const auto prefixEnd = line.find("]: ");
        texts.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 3));
    }
    return texts;
}

/// The shared whole-file reader and writer, under the names these tests use.
inline std::string content(const fs::path& path) { return testing_support::readFile(path); }
inline void write(const fs::path& path, const std::string& text) { testing_support::writeFile(path, text); }

/// Names of the entries directly in a folder, sorted.
inline std::vector<std::string> entryNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// A fresh folder for one test, removed afterwards; the "FileSystem" log channel is switched on
/// for the test's duration.
class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedChannels = holvex::logging::loggingState().channels;
        holvex::logging::loggingState().channels.push_back({6, "FileSystem"});
    }
    void TearDown() override { holvex::logging::loggingState().channels = savedChannels; }

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    testing_support::TemporaryDirectory folder{"orv-fs"};
    const fs::path root{folder.path()};
    std::vector<holvex::logging::LogChannel> savedChannels;
};

} // namespace file_test_support
