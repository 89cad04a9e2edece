#pragma once
// The user id.

#include <cstdint>

namespace holvex::fundamentals {

// Spelled `unsigned long long`, the type of Qt's quint64, so Qt signals carry it as its built-in
// unsigned 64-bit meta-type on every host.
using UserIdType = unsigned long long;
static_assert(sizeof(UserIdType) == 8 && sizeof(UserIdType) == sizeof(std::uint64_t));

} // namespace holvex::fundamentals
