#pragma once
// What the desktop shares with the layer's seeding: the "desktop" document and how its seeded
// windows are numbered.

#include "oslayer/processes/Desktop.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace oslayer::internals {

inline constexpr const char* desktopSeed = "desktop";
// Seeded windows are numbered from here on, each said to be made by a thread of its own.
inline constexpr std::uintptr_t firstSeededWindow = 0x20010;

/// The seeded windows of the document, in table order; throws std::runtime_error for a malformed
/// seed.
std::vector<std::pair<Window, ProcessId>> seededWindows(const Poco::JSON::Object::Ptr& document);

} // namespace oslayer::internals
