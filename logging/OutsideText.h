#pragma once
// Text from outside the program (files, documents, answers of services, exception texts built from
// them) on its way into a log line. Raw, a line break in such text forges a log line of its own, and
// a hostile document can fill a line with megabytes; every log line that carries outside text passes
// it through outsideText first.

#include <cstddef>
#include <string>
#include <string_view>

namespace holvex::logging {

/// The number of bytes of outside text a log line keeps by default.
inline constexpr std::size_t outsideTextLimit = 4096;

/// The text made fit for one log line: control characters (below 0x20, and 0x7F) are written as
/// escapes ("\n", "\r", "\t", other bytes as "\x1b"), and a text longer than `limit` bytes keeps
/// its first `limit` bytes (fewer, so as not to split a UTF-8 sequence) followed by
/// "... [cut: <n> bytes in all]". Other bytes, non-ASCII and invalid UTF-8 among them, are kept.
std::string outsideText(std::string_view text, std::size_t limit = outsideTextLimit);

} // namespace holvex::logging
