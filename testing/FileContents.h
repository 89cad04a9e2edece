#pragma once
// Whole files for tests: what a test lays out before the code under test runs and what it reads
// back afterwards, byte for byte (no line-end translation; text is bytes as the programs write them).

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

/// The bytes of the file; empty when it is missing or cannot be read (a test that cares whether it
/// exists asks that first).
std::string readFile(const std::filesystem::path& path);

/// The file's lines without their "\n" (a last line without one included); none when it is missing
/// or cannot be read.
std::vector<std::string> readLines(const std::filesystem::path& path);

/// Writes the bytes to the file, replacing it and making the folders above it; throws
/// std::runtime_error (or std::filesystem::filesystem_error for the folders) when that fails.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace testing_support
