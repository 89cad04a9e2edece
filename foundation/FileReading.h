#pragma once
// Reading program version resources and file contents.

#include "foundation/Optional.h"

#include <cstdint>
#include <string>
#include <vector>

namespace holvex::file_system {

/// The raw version resource of a program file; FileError when there is none.
std::vector<std::uint8_t> readVersionInfo(const std::string& path);

/// The ProductVersion text of the program file's first translation; FileError on failure.
std::string readProductVersion(const std::string& path);

/// The whole content of a file; empty when it does not exist or cannot be read.
fundamentals::Optional<std::string> readFile(const std::string& path);

/// The last 5120 bytes of a file (all of a shorter one), also while another handle writes it;
/// empty after a logged failure.
fundamentals::Optional<std::string> readFileTail(const std::string& path);

} // namespace holvex::file_system
