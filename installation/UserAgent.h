#pragma once
// How both programs name themselves to the maker's services.

#include <string>

namespace orv::launcher {

/// "ORVlauncher/<version> (<application>) (<os> <bit>-bit)": the programs' version, the caller's
/// application text, the detected system's short name ("win10") and the system's bitness ("64" on a
/// 64-bit system, "32" otherwise).
std::string buildUserAgent(const std::string& application);

} // namespace orv::launcher
