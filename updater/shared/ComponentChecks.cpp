/*
 * Vets the version, channel, file and paths of a component. Versions and channels that do not pass
 * are replaced by defaults with a warning, while the file and path checks report their finding and
 * leave the decision to the caller. The path functions share one idea: a path is cut into segments
 * at either slash and brought into one lower-case spelling, so that names Windows treats as equal
 * compare equal as strings. Apart from the digest and link checks, which look at the disk, they
 * work on the text alone. No state is kept between calls; what has to last, such as a failure
 * count or a set of folders already looked at, belongs to the caller.
 */
#include "updater/shared/ComponentChecks.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "foundation/Version.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileNames.h"
#include "updater/shared/FileHashing.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace holvex::updater_shared {

// The result is the parsed version written out again, not the input text, so callers get the
// parser's own spelling. Other exceptions than TracedError pass through to the caller.
std::string checkComponentVersion(const std::string& version)
{
    try {
        return fundamentals::Version(version).toString();
    } catch (const error_handling::TracedError& error) {
        logging::logWarning("Invalid component version '{}': {}. Falling back to '{}'", logging::outsideText(version),
                            logging::outsideText(error.message()), fallbackComponentVersion);
        return fallbackComponentVersion;
    }
}

std::string checkChannel(const std::string& channel)
{
    // No channel at all is an ordinary case and gets the default without a warning, unlike a bad
    // name.
    if (channel.empty()) {
        return defaultChannel;
    }
    // A name of exactly 64 bytes still passes; 65 is too long.
    if (channel.size() > 64) {
        logging::logWarning("Channel '{}' failed verification - channel name too long; defaulting to '{}'.",
                            logging::outsideText(channel), defaultChannel);
        return defaultChannel;
    }
    for (const char character : channel) {
        // Written out as ASCII ranges so that the locale has no say. Bytes of non-ASCII characters
        // fall outside all of them, as do dots, slashes and spaces.
        const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '-';
        if (!allowed) {
            logging::logWarning(
                "Channel '{}' failed verification - illegal characters detected; defaulting to '{}'.",
                logging::outsideText(channel), defaultChannel);
            return defaultChannel;
        }
    }
    return channel;
}

// False has three causes, and the caller can tell them apart: a mismatch raises failureCount, a
// file that cannot be hashed sets unreadable, and a missing file does neither.
bool fileMatchesDigest(const std::string& path, const std::string& expectedDigest, int& failureCount, bool log,
                       bool* unreadable)
{
    // Cleared before the first return, so the caller never reads a value left from an earlier
    // file.
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (!file_system::fileExists(path)) {
        if (log) {
            logging::logInformation("File does not exist at path: {}", logging::outsideText(path));
        }
        return false;
    }
    std::string digest;
    try {
        // The signal passed in is one that is never raised, so hashing a large file runs to its
        // end and cannot be cancelled from here.
        digest = fundamentals::hashFileMd5(path, fundamentals::neverRaisedAbortSignal());
    } catch (const std::exception&) {
        if (log) {
            logging::logInformation("Couldn't calculate hash for file {}.", logging::outsideText(path));
        }
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return false;
    }
    // The comparison is exact, letter case included, so expectedDigest has to be in the spelling
    // that hashFileMd5() produces.
    if (digest == expectedDigest) {
        if (log) {
            logging::logInformation("File up to date: {}", logging::outsideText(path));
        }
        return true;
    }
    // Counted before logging, so the first mismatch is reported as attempt 1.
    ++failureCount;
    if (log) {
        logging::logInformation("File hash mismatch: {}. Should be {} but was {}. Download attempt {}.",
                                logging::outsideText(path),
                                expectedDigest, digest, failureCount);
    }
    return false;
}

// Stricter than containment needs: "a/../b" is refused although it stays inside, because any ".."
// segment is. "a..b" passes, since only a whole segment counts.
bool isContainedRelativePath(const std::string& path)
{
    // Both slashes count as a root, and a colon anywhere is refused because it can introduce a
    // drive ("C:x") or, on NTFS, a named stream.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes path.size() so that the text after a trailing separator is looked at as
    // an empty last segment; compare() accepts a start equal to the size.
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

namespace {

/// The path's segments, either separator counting; empty segments and "." left out.
std::vector<std::string> segmentsOf(const std::string& path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        // When no separator is left, npos is brought down to the size; start then becomes size + 1
        // and the loop ends. "a//b\.\c" gives a, b and c, while ".." is kept as a segment.
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        std::string segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    return segments;
}

std::string joinedSegments(const std::vector<std::string>& segments)
{
    std::string joined;
    for (const std::string& segment : segments) {
        joined += (joined.empty() ? "" : "/") + segment;
    }
    return joined;
}

/// Whether the path is already in the one spelling of its segments: "/" between them (one more in
/// front of an absolute path), none empty, none "." or "..". Most paths are, and need no rebuilding.
bool isPlainPath(const std::string& path)
{
    if (path.empty() || path.find('\\') != std::string::npos) {
        return false;
    }
    // The root slash is skipped so that it does not count as an empty segment. "/" alone and "a/"
    // still end in an empty one and are therefore not plain.
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment(path.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool endsWith(const std::string& text, const std::string& ending)
{
    // The size is tested first because the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

} // namespace

// Returns the first offending segment, or an empty string when there is none. The two cannot be
// confused, since segmentsOf() yields no empty segments.
std::string nameWindowsCannotHold(const std::string& path)
{
    for (const std::string& segment : segmentsOf(path)) {
        if (!oslayer::isValidFileName(segment)) {
            return segment;
        }
    }
    return {};
}

namespace {

/// The path with its separators, "." and ".." segments resolved as comparablePath describes.
std::string rebuiltPath(const std::string& path)
{
    // Only "/" starts from the root here: the layer takes a name starting with "\\" from the working
    // folder, whatever the install folder it spells.
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view segment(path.data() + start, end - start);
        if (segment == "..") {
            // A ".." removes the name before it. With none left to remove it is kept on a relative
            // path, as in "../a", but dropped on an absolute one, where "/../a" is "/a". A kept
            // ".." is not removed by the next one, so "../../a" stays as it is.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.emplace_back(segment);
            }
        } else if (!segment.empty() && segment != ".") {
            kept.emplace_back(segment);
        }
        start = end + 1;
    }
    std::string comparable = absolute ? "/" : "";
    for (const std::string& segment : kept) {
        // No slash is added at the start of a relative path or straight after the root, which
        // would otherwise come out as "//a".
        comparable += (comparable.empty() || comparable.back() == '/' ? "" : "/") + segment;
    }
    return comparable;
}

/// Each character lower-cased on its own, whatever the locale.
std::string lowerCased(std::string comparable)
{
    // Plain ASCII, the common case, lowers byte by byte as the Unicode tables would; the tables'
    // walk costs tens of thousands of instructions a path, paid for every file of a component.
    bool ascii = true;
    // Leaving the loop halfway does no harm: the letters already lowered stay the same when the
    // Unicode conversion then runs over the whole string.
    for (char& character : comparable) {
        if ((static_cast<unsigned char>(character) & 0x80) != 0) {
            ascii = false;
            break;
        }
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return ascii ? comparable : Poco::UTF8::toLower(comparable);
}

} // namespace

// For "x\y/../z" the first step takes away "x\y" as one name and leaves "z"; splitting at both
// slashes straight away would have given "x/z". An empty path and "." both come out empty.
std::string comparablePath(const std::string& path)
{
    if (isPlainPath(path)) {
        return lowerCased(path);
    }
    // A ".." takes away first what the OS layer takes away: the whole name before it up to the "/"
    // before that, whatever "\\" the name holds.
    return lowerCased(rebuiltPath(std::filesystem::path(path).lexically_normal().string()));
}

// The folder does not lie below itself, and one that comes out empty, such as ".", has nothing
// below it. Letter case is ignored, and links on the disk are not followed.
bool liesBelow(const std::string& path, const std::string& folder)
{
    const std::string comparableFolder = comparablePath(folder);
    const std::string comparable = comparablePath(path);
    // The closing slash keeps "/app2/x" from counting as below "/app".
    const std::string prefix = comparableFolder.empty() || comparableFolder.back() == '/' ? comparableFolder
                                                                                         : comparableFolder + "/";
    // The checks on the rest matter for folders that themselves end in "..": "../../x" begins with
    // "../" but lies above "..", not below it.
    return !comparableFolder.empty() && comparable.size() > prefix.size() &&
           comparable.compare(0, prefix.size(), prefix) == 0 && comparable.compare(prefix.size(), 3, "../") != 0 &&
           comparable.substr(prefix.size()) != "..";
}

// Returns a description of the first conflict found, or an empty string. The second loop needs the
// complete set of names, so it cannot be merged into the first: "a.dll.old" may be listed before
// "a.dll". That set has no order, so with several conflicts it is not fixed which one is named.
std::string manifestPathCollision(const std::vector<std::string>& paths)
{
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> spelling;
    for (const std::string& path : paths) {
        // A plain relative path is its segments joined already.
        const bool plain = isPlainPath(path) && path.front() != '/';
        const std::string written = plain ? path : joinedSegments(segmentsOf(path));
        const std::string name = comparablePath(written);
        // emplace() keeps the first spelling, so "Bin/A.dll" followed by "bin/a.dll" is reported
        // with both as they were written.
        names.insert(name);
        // The same path listed twice as written is one file; spelt otherwise, Windows still finds
        // one file, which the two entries would fight over.
        if (const auto [first, added] = spelling.emplace(name, written); !added && first->second != written) {
            return "'" + first->second + "' and '" + written + "' name the same file";
        }
    }
    for (const std::string& name : names) {
        // Concerns the top folder alone: "x.move-journal" is refused, "sub/x.move-journal" is not.
        if (name.find('/') == std::string::npos && endsWith(name, ".move-journal")) {
            return "'" + name + "' is the name of a move journal";
        }
        for (const char* suffix : {".old", ".part"}) {
            // The suffix by itself is allowed; "a.dll.old" conflicts only when "a.dll" is listed
            // as well.
            if (endsWith(name, suffix) && names.count(name.substr(0, name.size() - std::string(suffix).size())) != 0) {
                return "'" + name + "' is what '" + name.substr(0, name.size() - std::string(suffix).size()) +
                       "' becomes while it is replaced or downloaded";
            }
        }
    }
    return {};
}

// Returns the first folder between the given one and the file that is a link, or an empty string.
// Neither the starting folder nor the last segment is examined. A set passed as noLinks saves
// repeated lookups for files that share folders, and holds good as long as none of those folders
// is turned into a link.
std::string linkOnTheWay(const std::string& folder, const std::string& relativePath,
                         std::unordered_set<std::string>* noLinks)
{
    std::vector<std::string> segments = segmentsOf(relativePath);
    // pop_back() on an empty vector is undefined, and a path such as "." has no segments.
    if (!segments.empty()) {
        segments.pop_back();
    }
    std::string current = folder;
    for (const std::string& segment : segments) {
        current = file_system::appendPath(current, segment);
        if (noLinks != nullptr && noLinks->count(current) != 0) {
            continue;
        }
        const std::uint32_t attributes = oslayer::getFileAttributes(current);
        if (attributes == oslayer::INVALID_FILE_ATTRIBUTES) {
            // Below a folder that does not exist there is nothing to find. It is not added to
            // noLinks, so a later call looks again once it may have been created.
            return {};
        }
        if ((attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return current;
        }
        if (noLinks != nullptr) {
            noLinks->insert(current);
        }
    }
    return {};
}

} // namespace holvex::updater_shared
