#pragma once
// A folder of real files for one file test, made anew and removed afterwards, with helpers to lay
// files out and read them back.

#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace oslayer_tests {

/// The shared whole-file reader, under the name these tests use.
inline std::string content(const std::filesystem::path& path) { return testing_support::readFile(path); }

/// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileFixture : public ::testing::Test {
protected:
    /// Writes the file (and the folders above it) and answers its path.
    std::string file(const std::string& name, const std::string& text = "x")
    {
        const std::filesystem::path path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::string folder(const std::string& name)
    {
        std::filesystem::create_directories(root / name);
        return (root / name).string();
    }
    std::string at(const std::string& name) const { return (root / name).string(); }

    testing_support::TemporaryDirectory scratch_{"orv-files"};
    std::filesystem::path root = scratch_.path();
};

} // namespace oslayer_tests
