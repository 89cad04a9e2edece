#pragma once
// The error of a name conversion given a value outside its enumeration.

#include <stdexcept>
#include <string>

namespace holvex::updater_shared {

/// Throws std::logic_error "Unrecognised conversion of the strong enumeration type
/// <typeName>(<value>) to its weak type mapping.".
[[noreturn]] inline void throwUnrecognisedConversion(const char* typeName, int value)
{
    throw std::logic_error(std::string("Unrecognised conversion of the strong enumeration type ") + typeName + "(" +
                           std::to_string(value) + ") to its weak type mapping.");
}

} // namespace holvex::updater_shared
