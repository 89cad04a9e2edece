/*
 * Turns a fundamental value into text through overloads that differ only in parameter type;
 * integers go through fmt and bools pick a literal.
 */
#include "foundation/ValueFormatting.h"

#include <fmt/format.h>

namespace holvex::fundamentals {

std::string toString(unsigned char value)
{
    // fmt treats unsigned char as a number, not a character: 65 becomes "65", not "A".
    return fmt::format("{}", value);
}

std::string toString(int value)
{
    return fmt::format("{}", value);
}

std::string toString(unsigned int value)
{
    return fmt::format("{}", value);
}

std::string toString(long value)
{
    return fmt::format("{}", value);
}

std::string toString(unsigned long value)
{
    return fmt::format("{}", value);
}

std::string toString(long long value)
{
    return fmt::format("{}", value);
}

std::string toString(unsigned long long value)
{
    return fmt::format("{}", value);
}

std::string toString(bool value)
{
    return value ? "true" : "false";
}

} // namespace holvex::fundamentals
