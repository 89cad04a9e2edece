#pragma once
// Where the "machine" that the layer emulates lives.
//
// With ORV_SYSTEM_ROOT set, every piece of machine state (registry, machine-wide and per-user
// folders, services, seeds) lives under that folder, so tests and demos run on a fake machine.
// Without it, the layer maps onto the usual places of this host.

#include <filesystem>
#include <optional>

namespace oslayer {

inline constexpr const char* machineRootVariable = "ORV_SYSTEM_ROOT";

/// The machine root, read from the environment on every call (tests switch roots between cases).
std::optional<std::filesystem::path> machineRoot();

} // namespace oslayer
