/*
 * Vets what describes a component before it is used: its version, its channel, its files' digests
 * and their relative paths. A bad version or channel is replaced by a fallback, while the file and
 * path checks answer true or false and change nothing on disk. The functions share no state; the
 * count of mismatches belongs to the caller.
 */
#include "updater/app/ComponentChecks.h"

#include "foundation/FileOperations.h"
#include "foundation/TracedError.h"
#include "foundation/Version.h"
#include "logging/LogTemplate.h"
#include "updater/app/FileHashing.h"

namespace holvex::updater_shared {

std::string checkComponentVersion(const std::string& version)
{
    // Only a TracedError leads to the fallback; another exception type would reach the caller.
    try {
        return fundamentals::Version(version).toString();
    } catch (const error_handling::TracedError& error) {
        logging::logWarning("Invalid component version '{}': {}. Falling back to '{}'", version, error.message(),
                            fallbackComponentVersion);
        return fallbackComponentVersion;
    }
}

std::string checkChannel(const std::string& channel)
{
    // An empty channel takes the default without a warning, unlike a malformed one.
    if (channel.empty()) {
        return defaultChannel;
    }
    if (channel.size() > 64) {
        logging::logWarning("Channel '{}' failed verification - channel name too long; defaulting to '{}'.", channel,
                            defaultChannel);
        return defaultChannel;
    }
    for (const char character : channel) {
        const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '-';
        if (!allowed) {
            logging::logWarning(
                "Channel '{}' failed verification - illegal characters detected; defaulting to '{}'.", channel,
                defaultChannel);
            return defaultChannel;
        }
    }
    return channel;
}

// Only a digest mismatch raises failureCount, whether or not log is set; a missing or unreadable
// file returns false and leaves it alone.
bool fileMatchesDigest(const std::string& path, const std::string& expectedDigest, int& failureCount, bool log)
{
    if (!file_system::fileExists(path)) {
        if (log) {
            logging::logInformation("File does not exist at path: {}", path);
        }
        return false;
    }
    std::string digest;
    try {
        digest = fundamentals::hashFileMd5(path, fundamentals::neverRaisedAbortSignal());
    } catch (const std::exception&) {
        if (log) {
            logging::logInformation("Couldn't calculate hash for file {}.", path);
        }
        return false;
    }
    // The comparison is exact, so the expected digest must use the same letter case as
    // hashFileMd5.
    if (digest == expectedDigest) {
        if (log) {
            logging::logInformation("File up to date: {}", path);
        }
        return true;
    }
    ++failureCount;
    if (log) {
        logging::logInformation("File hash mismatch: {}. Should be {} but was {}. Download attempt {}.", path,
                                expectedDigest, digest, failureCount);
    }
    return false;
}

bool isContainedRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string::npos) {
        return false;
    }
    // Compares whole segments, split at either slash: "a/../b" is refused at its second segment,
    // while "a..b/c" passes. After a trailing slash, start equals the size and the last segment is
    // empty, which compare accepts.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (path.compare(start, stop - start, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

} // namespace holvex::updater_shared
