#pragma once
// What the build records about itself: the programs' version and the time they were built.

#include <string>

namespace holvex::logging {

/// The programs' version with all four parts, such as "2.7.2.46".
const std::string& buildVersionText();

/// The date and time of the build as "yyyy-mm-dd hh:mm", such as "2022-09-01 14:03".
const std::string& buildTimeText();

} // namespace holvex::logging
