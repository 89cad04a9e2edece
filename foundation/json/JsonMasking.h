#pragma once
// Secrets shortened in JSON text before it is logged or reported.

#include <string>
#include <string_view>

namespace holvex::json {

/// A copy of a JSON text in which the value of every member whose key is sensitive
/// (holvex::logging::isSensitiveKey) is shortened by holvex::fundamentals::abbreviate. Works on text
/// that is not valid JSON too (a truncated response still has its secrets shortened), because it
/// only follows the lexical structure: strings, colons and nesting. A bare key followed by "=" is
/// a form's pair, whose value ends at the next "&" (a text quoted because it is no JSON may be a
/// form).
std::string maskSensitiveValues(std::string_view text);

} // namespace holvex::json
