#pragma once
// Test support for the scheduling tests: a fixture that captures one log channel with a clean
// logging state, and pumping an executor until a condition holds.

#include "foundation/OperationExecutor.h"
#include "logging/LoggingState.h"
#include "testing/LogCapture.h"
#include "testing/Polling.h"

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

} // namespace testing_support
