#pragma once
// What the layer's own file operations need of the access lists: carrying a file's security to the
// file that takes its place, as Windows does when one file replaces another (ReplaceFileW); and what
// the access check (AccessChecks.cpp) reads of a binary descriptor.

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer::internals {

/// The text form of a SID ("S-1-5-..."); none for a SID that is not valid.
std::optional<std::string> sidText(const void* sid);
/// Little-endian 16- and 32-bit values of a binary descriptor or list.
std::uint16_t get16(const std::uint8_t* in);
std::uint32_t get32(const std::uint8_t* in);

/// Gives `to` the owner, group and access list that `from` has (what was set on it, and its host
/// owner as its owner when none was set). No privilege is asked: the system carries it, not the
/// caller. Answers 0 or an errno value: ELOOP when redirection trust refuses a link on the way to
/// `to` (oslayer/files/RedirectionTrust.h); the read's error, with nothing written, when what `from`
/// keeps cannot be read.
int copySecurity(const std::string& from, const std::string& to) noexcept;

} // namespace oslayer::internals
