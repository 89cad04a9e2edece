#pragma once
// What each return code of the updater (and of the desktop client, which shares the table) means,
// as the logs and problem reports write it.

#include "foundation/ReturnCode.h"

#include <string>

namespace holvex::fundamentals {

/// The code's message. A value without one (-15, -26, -28, -29, -38 or one outside 3 to -54)
/// throws std::logic_error "Unrecognised conversion of the strong enumeration type
/// ReturnCode(<value>) to its weak type mapping.".
std::string returnCodeMessage(ReturnCode code);

} // namespace holvex::fundamentals
