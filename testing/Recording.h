#pragma once
// What orv-recorder (testing/recorder/) wrote: its arguments, working folder, user and process ids
// and environment, byte for byte. Test executables know the recorder's path as ORV_RECORDER.

#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Recording {
    std::vector<std::string> arguments; ///< argv, argv[0] included
    std::string workingDirectory;
    unsigned long uid = 0;
    unsigned long pid = 0;
    std::map<std::string, std::string> environment;
};

/// The recorder program of this build.
inline std::string recorderPath()
{
#ifdef ORV_RECORDER
    return ORV_RECORDER;
#else
    const char* configured = std::getenv("ORV_RECORDER");
    return configured != nullptr ? configured : "orv-recorder";
#endif
}

/// A decimal number that is the whole text.
template <typename Number>
bool parseNumber(const std::string& text, Number& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

/// The recording in the file, or nothing when there is none (yet) or it is malformed.
inline std::optional<Recording> readRecording(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Recording recording;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto blank = text.find(' ', position);
        const auto lineEnd = text.find('\n', position);
        if (blank == std::string::npos || lineEnd == std::string::npos || blank > lineEnd) {
            return std::nullopt;
        }
        const std::string tag = text.substr(position, blank - position);
        std::size_t length = 0;
        if (!parseNumber(text.substr(blank + 1, lineEnd - blank - 1), length)) {
            return std::nullopt;
        }
        if (lineEnd + 1 + length + 1 > text.size()) {
            return std::nullopt;
        }
        const std::string bytes = text.substr(lineEnd + 1, length);
        position = lineEnd + 1 + length + 1;
        if (tag == "arg") {
            recording.arguments.push_back(bytes);
        } else if (tag == "cwd") {
            recording.workingDirectory = bytes;
        } else if (tag == "uid") {
            if (!parseNumber(bytes, recording.uid)) {
                return std::nullopt;
            }
        } else if (tag == "pid") {
            if (!parseNumber(bytes, recording.pid)) {
                return std::nullopt;
            }
        } else if (tag == "env") {
            const auto equals = bytes.find('=');
            recording.environment[bytes.substr(0, equals)] = equals == std::string::npos ? "" : bytes.substr(equals + 1);
        }
    }
    return recording;
}

/// Waits up to the time-out for the recording to appear.
inline std::optional<Recording> waitForRecording(const std::filesystem::path& file,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto recording = readRecording(file)) {
            return recording;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Waits until the process has ended; false when it still runs after the time-out. A process that
/// ended but was not yet reaped counts as ended: it runs no program any more.
inline bool waitForEndOf(unsigned long processId, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const std::filesystem::path program = "/proc/" + std::to_string(processId) + "/exe";
    return waitUntil(
        [&program] {
            std::error_code error;
            return !std::filesystem::exists(program, error);
        },
        timeout);
}

/// The recording once it appears; without one in thirty seconds, a test failure and an empty recording.
inline Recording expectRecording(const std::filesystem::path& file)
{
    auto recording = waitForRecording(file);
    if (!recording) {
        ADD_FAILURE() << "the recorder wrote nothing to " << file;
        return {};
    }
    return *recording;
}

} // namespace testing_support
