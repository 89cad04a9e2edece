#pragma once
// Where the machine keeps its users' seeded environments, for the layer's seeding (the users signed
// in to sessions are kept in the "sessionUsers" entry of the processes document,
// oslayer/processes/ProcessTableInternal.h), and how an environment block is read back.

#include <optional>
#include <string>
#include <vector>

namespace oslayer::internals {

inline constexpr const char* environmentsSeed = "environments";

/// The "NAME=value" texts of an environment block (UTF-16 when `unicode`), or nothing when the
/// block is not ended within its limit.
std::optional<std::vector<std::string>> environmentVariables(const void* environment, bool unicode);

} // namespace oslayer::internals
