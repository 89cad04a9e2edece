/*
 * Reads a speed-up factor from the environment once and divides waiting times by it, falling back
 * to 1.
 */
#include "launcher/app/TimeScale.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace orv::launcher {

std::int64_t parseTimeScale(const char* text)
{
    // strtoll would accept leading blanks and a sign; requiring a digit first rejects " 5" and
    // "+5".
    if (text == nullptr || *text < '0' || *text > '9') {
        return 1;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Trailing text counts as invalid: "60s" stops at the s and gives 1.
    if (errno != 0 || *end != '\0' || value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
        return 1;
    }
    return value;
}

std::int64_t timeScale()
{
    static const std::int64_t factor = parseTimeScale(std::getenv(timeScaleVariable));
    return factor;
}

std::chrono::milliseconds scaledDuration(std::chrono::milliseconds duration)
{
    const std::int64_t factor = timeScale();
    if (factor == 1 || duration <= std::chrono::milliseconds::zero()) {
        return duration;
    }
    const std::chrono::milliseconds scaled(duration.count() / factor);
    // 500 ms by 1000 truncates to 0, so 1 ms is returned.
    return scaled > std::chrono::milliseconds::zero() ? scaled : std::chrono::milliseconds(1);
}

} // namespace orv::launcher
