#pragma once
// The launcher's fixed waits (the headless quit, the wait for a sign-in before the reward check,
// the frontend's load fallback) divided by a factor from the environment, so that tests and demos
// need not wait minutes. The variable ORV_LAUNCHER_TIME_SCALE holds the factor; it is read once per
// process. Unset, unparsable or below 1, it is 1 and the waits are as written.

#include <chrono>
#include <cstdint>

namespace orv::launcher {

/// The name of the environment variable that holds the factor.
inline constexpr const char* timeScaleVariable = "ORV_LAUNCHER_TIME_SCALE";

/// The factor of the process: the variable's decimal value when it is a whole number of at least 1
/// that fits 32 bits, else 1.
std::int64_t timeScale();

/// The factor of a text as timeScale reads the variable's value; null reads as unset.
std::int64_t parseTimeScale(const char* text);

/// The duration divided by the process's factor (rounded down, never below 1 ms for a positive one).
std::chrono::milliseconds scaledDuration(std::chrono::milliseconds duration);

} // namespace orv::launcher
