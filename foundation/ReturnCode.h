#pragma once
// The updater's signed 8-bit result; its process exit code is this value sign-extended.
//
// Valid values: 3, 2, 1, 0, -1 to -14, -16 to -25, -27, -30 to -37 and -39 to -54.

#include <fmt/format.h>

#include <cstdint>
#include <ostream>

namespace holvex::fundamentals {

enum class ReturnCode : std::int8_t {};

bool isValidReturnCode(std::int8_t value) noexcept;

/// The value as a ReturnCode; an unknown value throws std::logic_error
/// "Unrecognized ReturnCode value: " followed by the signed number.
ReturnCode toReturnCode(std::int8_t value);

/// The sign-extended number.
inline int toInt(ReturnCode code) noexcept
{
    return static_cast<int>(static_cast<std::int8_t>(code));
}

std::ostream& operator<<(std::ostream& stream, ReturnCode code);

} // namespace holvex::fundamentals

/// Writes the number, with the options of an int.
template <>
struct fmt::formatter<holvex::fundamentals::ReturnCode> : fmt::formatter<int> {
    template <typename FormatContext>
    auto format(holvex::fundamentals::ReturnCode code, FormatContext& context) const
    {
        return fmt::formatter<int>::format(holvex::fundamentals::toInt(code), context);
    }
};
