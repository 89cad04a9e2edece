#pragma once
// Reading program version resources and file contents.

#include "foundation/Optional.h"
#include "oslayer/files/FileHandles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace holvex::file_system {

/// The raw version resource of a program file; FileError when there is none.
std::vector<std::uint8_t> readVersionInfo(const std::string& path);

/// The ProductVersion text of the program file's first translation; FileError on failure.
std::string readProductVersion(const std::string& path);

/// The most the programs read of a file they take in whole (settings, configuration and store
/// files): far above any real one, so a larger file is refused rather than stalling a start.
inline constexpr std::uint64_t maxWholeFileSize = 16 * 1024 * 1024;

/// Why the path cannot be read whole: empty when it names (after links) a regular file of at most
/// `limit` bytes, else a short reason for a log line ("it does not exist", "it is not a regular
/// file", "it is larger than ..."). A pipe, device or folder is never opened, so nothing blocks.
std::string wholeFileProblem(const std::string& path, std::uint64_t limit = maxWholeFileSize);

/// The whole content of a regular file of at most `limit` bytes; empty when it does not exist or
/// cannot be read, and after a warning when it is no regular file or is (or grows) too large. The
/// file is opened once (oslayer/files/FileHandles.h), and only what was opened is looked at: a pipe or
/// device is refused without waiting on it, whatever stood at the path a moment before. A file that
/// another handle holds without sharing reading (a durable write putting the new file in place) is
/// tried again for up to a second; when it is still held then, the layer's last error is
/// ERROR_SHARING_VIOLATION, so a caller that knows a writer may hold it longer can try again.
fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit = maxWholeFileSize);

/// readFile, telling a missing file apart: when nothing comes back, `missing` says whether that is
/// because nothing stands at the path (or a folder on the way is missing), rather than a file that
/// could not be opened or read whole.
fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit, bool& missing);

/// What the handle a file was read through told of the file right before and right after the read:
/// a file written in place meanwhile differs in size or last write, whatever stands at its path.
struct FileAroundRead {
    oslayer::FileInformation before;
    oslayer::FileInformation after;
};

/// readFile, telling a missing file apart, and with what its handle told of the file around the read
/// in `around` when the bytes come back (left as it was otherwise).
fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit, bool& missing,
                                             FileAroundRead& around);

/// The last 5120 bytes of a file (all of a shorter one), also while another handle writes it;
/// empty after a logged failure.
fundamentals::Optional<std::string> readFileTail(const std::string& path);

} // namespace holvex::file_system
