/*
 * Checks raw signed bytes against the known results before they become a ReturnCode, and writes
 * codes as numbers.
 */
#include "foundation/ReturnCode.h"

#include "foundation/ValueFormatting.h"

#include <stdexcept>

namespace holvex::fundamentals {

bool isValidReturnCode(std::int8_t value) noexcept
{
    if (value > 3 || value < -54) {
        return false;
    }
    // Gaps inside the range: -14 passes, -15 does not.
    switch (value) {
    case -15:
    case -26:
    case -28:
    case -29:
    case -38: return false;
    default: return true;
    }
}

ReturnCode toReturnCode(std::int8_t value)
{
    if (!isValidReturnCode(value)) {
        throw std::logic_error("Unrecognized ReturnCode value: " + toString(static_cast<int>(value)));
    }
    return static_cast<ReturnCode>(value);
}

std::ostream& operator<<(std::ostream& stream, ReturnCode code)
{
    // A bare std::int8_t would be streamed as a character.
    return stream << toInt(code);
}

} // namespace holvex::fundamentals
