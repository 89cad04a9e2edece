#pragma once
// One value as text, written the way messages write it ("{}"): integers in decimal, bools as
// "true" or "false".
//
// The overloads name the fundamental types, so the fixed-width types (std::uint8_t, std::int32_t,
// std::uint64_t, ...) and Qt's 64-bit types all find theirs on every host.

#include <string>

namespace holvex::fundamentals {

std::string toString(unsigned char value);
std::string toString(int value);
std::string toString(unsigned int value);
std::string toString(long value);
std::string toString(unsigned long value);
std::string toString(long long value);
std::string toString(unsigned long long value);
std::string toString(bool value);

} // namespace holvex::fundamentals
