#pragma once
// The text of a caught exception for a log line or a report.

#include <exception>
#include <string>

namespace holvex::updater_shared {

/// A traced error's own message, without the stack trace its what() carries; what() otherwise.
std::string exceptionText(const std::exception& exception);

} // namespace holvex::updater_shared
