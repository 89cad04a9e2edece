#pragma once
// What the layer's own file operations need of the access lists: carrying a file's security to the
// file that takes its place, as Windows does when one file replaces another (ReplaceFileW).

#include <string>

namespace oslayer::internal {

/// Gives `to` the owner, group and access list that `from` has (what was set on it, and its host
/// owner as its owner when none was set). No privilege is asked: the system carries it, not the
/// caller. Answers 0 or an errno value.
int copySecurity(const std::string& from, const std::string& to) noexcept;

} // namespace oslayer::internal
