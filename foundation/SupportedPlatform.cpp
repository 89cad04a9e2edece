/*
 * Refuses to build a platform from empty text, and streams a platform through its fmt formatter,
 * so streams and format calls write the same text.
 */
#include "foundation/SupportedPlatform.h"

#include "foundation/TracedError.h"

#include <utility>

namespace holvex::fundamentals {

SupportedPlatform::SupportedPlatform(std::string value) : value_(std::move(value))
{
    if (value_.empty()) {
        throw error_handling::TracedError("Supported platform value cannot be empty");
    }
}

std::ostream& operator<<(std::ostream& stream, const SupportedPlatform& platform)
{
    return stream << fmt::format("{}", platform);
}

} // namespace holvex::fundamentals
