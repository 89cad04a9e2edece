#pragma once
// The durable write with the host's permissions chosen by the caller (the registry's hives, whose
// permissions say who may read them).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oslayer::internals {

/// writeFileDurably, where the new file gets exactly the host's permission bits given; without
/// them, those of the file it replaces (a new file those a new file gets from the process).
/// `beforeMove`, when given, is the last look of the public overload.
bool writeFileDurably(const std::string& path, std::string_view bytes, std::optional<unsigned> permissions,
                      const std::function<bool()>& beforeMove = {}) noexcept;

} // namespace oslayer::internals
