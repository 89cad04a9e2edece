#pragma once
// The seeded parts of the emulated machine other than the registry: folders, the process table and
// sessions, the consent policy, the OS version and injected failures.
//
// Each lives in one JSON document <root>/machine/<name>.json under the machine root. Without a
// machine root nothing is seeded and the layer answers from this host. Documents are replaced
// whole and durably (oslayer/machine/MachineSeedChanges.h), so a reader in another process never sees a
// half-written seed, and a power cut leaves the old document or the new one.

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace oslayer::seeds {

/// <root>/machine/<name>.json, or nothing without a machine root.
std::optional<std::filesystem::path> seedFile(const std::string& name);

/// The largest seed document read.
inline constexpr std::uintmax_t maximumSeedSize = 64u * 1024 * 1024;

/// The seeded document, or null when there is no machine root or no such document. A document that
/// is not a JSON object, not a regular file or larger than maximumSeedSize throws std::runtime_error
/// naming the file.
Poco::JSON::Object::Ptr readSeed(const std::string& name);

} // namespace oslayer::seeds
