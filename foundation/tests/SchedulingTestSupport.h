#pragma once
// Test support for the scheduling tests: a fixture that captures one log channel with a clean
// logging state, and pumping an executor until a condition holds.

#include "foundation/OperationExecutor.h"
#include "logging/LoggingState.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace testing_support {

/// Writes one log channel, at its level, and captures every line; the logging state is reset before
/// and after each test.
class ChannelLogTest : public ::testing::Test {
protected:
    explicit ChannelLogTest(holvex::logging::LogChannel channel) : channel_(std::move(channel)) {}

    void SetUp() override
    {
        holvex::logging::loggingState() = holvex::logging::LoggingState{};
        holvex::logging::loggingState().channels = {channel_};
    }
    void TearDown() override { holvex::logging::loggingState() = holvex::logging::LoggingState{}; }

    LogCapture capture;

private:
    holvex::logging::LogChannel channel_;
};

/// Pumps until the condition holds; false after thirty seconds (a bound for a hang only).
inline bool pumpUntil(holvex::scheduling::OperationExecutor& executor, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        executor.processOperations();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testing_support
