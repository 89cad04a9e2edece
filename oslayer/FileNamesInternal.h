#pragma once
// The name helpers the layer's file calls share with finding names without case.

#include <string>

namespace oslayer::internal {

/// The folder's path and a name in it joined ("." and "" name the working folder).
std::string joinPath(const std::string& folder, const std::string& name);

/// Whether two names are the same when compared without regard to case.
bool equalWithoutCase(const std::string& left, const std::string& right);

} // namespace oslayer::internal
