#pragma once
// Waiting in tests for what another thread, process or event loop does. Every wait is bounded: the
// time-out only ends a hang, so it is generous; nothing waits for it when things work.

#include <chrono>
#include <thread>

namespace testing_support {

/// Runs the step until the condition holds, checking it before each step; false when the time-out
/// passed first.
template <typename Condition, typename Step>
bool pollUntil(Condition condition, Step step, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        step();
    }
    return true;
}

/// Checks the condition every few milliseconds until it holds; false when the time-out passed first.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    return pollUntil(condition, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, timeout);
}

/// Runs the executor's operations, as its owning thread would, until the condition holds; false when
/// the time-out passed first.
template <typename Executor, typename Condition>
bool pumpUntil(Executor& executor, Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    return pollUntil(condition,
                     [&executor] {
                         executor.processOperations();
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     timeout);
}

} // namespace testing_support
