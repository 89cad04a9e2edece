/*
 * Reports the system's version and its compatibility layer, taking a seeded document first and the
 * host's own answer when there is none or reading it throws. currentOsVersion is the source for
 * getVersionEx, which passes on the numbers of a Windows and replaces those of any other system.
 * The host's version is read once and shared, while the seeds are read again on each call.
 */
#include "oslayer/system/SystemInfo.h"
#include "oslayer/system/SystemInfoInternal.h"

#include "oslayer/machine/MachineSeeds.h"

#include <sstream>

#include <sys/utsname.h>

namespace oslayer {

using internals::compatibilitySeed;
using internals::defaultName;
using internals::osVersionSeed;

namespace {

// Leaves the family at Other. When uname fails, the name is empty and all three numbers are 0.
OsVersion readHostVersion()
{
    OsVersion version;
    struct utsname names{};
    if (::uname(&names) != 0) {
        return version;
    }
    version.name = names.sysname;
    // "6.1.0-18-amd64": the leading numbers separated by dots.
    std::istringstream release(names.release);
    // "6.1.0-18-amd64" gives 6, 1 and 0, and reading stops at the dash. "5.10-rc1" stops after 10
    // and leaves micro at 0.
    int* parts[] = {&version.major, &version.minor, &version.micro};
    for (int* part : parts) {
        if (!(release >> *part)) {
            break;
        }
        if (release.peek() != '.') {
            break;
        }
        // Takes the dot out of the stream; the next number would otherwise start at ".1" and fail
        // to parse.
        release.get();
    }
    return version;
}

/// The running kernel's version, asked once: it cannot change while the process runs.
const OsVersion& hostVersion()
{
    static const OsVersion version = readHostVersion();
    return version;
}

/// What GetVersionExW answers a program without a compatibility manifest on every current system.
OsVersionInfo hostWindowsVersion()
{
    OsVersionInfo info;
    info.majorVersion = 6;
    info.minorVersion = 2;
    info.buildNumber = 9200;
    info.platformId = VER_PLATFORM_WIN32_NT;
    return info;
}

} // namespace

namespace internals {

const char* defaultName(OsFamily family)
{
    switch (family) {
    case OsFamily::Windows: return "Windows";
    case OsFamily::MacOS: return "macOS";
    case OsFamily::Other: break;
    }
    return "";
}

} // namespace internals

// Absent fields get defaults: {"family": "windows", "major": 10} gives the name "Windows" and
// version 10.0.0. An unknown family text counts as Other.
OsVersion currentOsVersion()
{
    try {
        const auto document = seeds::readSeed(osVersionSeed);
        if (!document.isNull()) {
            OsVersion version;
            version.family = osFamilyFromName(document->optValue<std::string>("family", "other")).value_or(OsFamily::Other);
            // Needs the family set on the line before, since the default name depends on it.
            version.name = document->optValue<std::string>("name", defaultName(version.family));
            version.major = document->optValue<int>("major", 0);
            version.minor = document->optValue<int>("minor", 0);
            version.micro = document->optValue<int>("micro", 0);
            return version;
        }
    } catch (const std::exception&) {
        // A malformed seed: the host's answer.
    }
    return hostVersion();
}

// A seeded Windows 10.0.22000 gives major 10, minor 0 and build 22000, the build being taken from
// micro.
bool getVersionEx(OsVersionInfo& info) noexcept
{
    try {
        const OsVersion version = currentOsVersion();
        if (version.family == OsFamily::Windows) {
            info.majorVersion = static_cast<std::uint32_t>(version.major);
            info.minorVersion = static_cast<std::uint32_t>(version.minor);
            info.buildNumber = static_cast<std::uint32_t>(version.micro);
        } else {
            // A kernel's release numbers are no Windows version: a 5.x kernel would read as a system
            // before Vista and turn off elevation.
            info = hostWindowsVersion();
        }
        info.platformId = VER_PLATFORM_WIN32_NT;
        return true;
    } catch (...) {
        // Even an exception is answered with a usable version, so callers never see false.
        info = hostWindowsVersion();
        return true;
    }
}

CompatibilityLayer compatibilityLayer()
{
    try {
        const auto document = seeds::readSeed(compatibilitySeed);
        if (!document.isNull()) {
            CompatibilityLayer layer;
            layer.systemLibraryLoaded = document->optValue<bool>("systemLibrary", true);
            // A JSON null counts as no version. Without this test getValue would throw on it, and
            // the catch below would lose the systemLibrary setting as well.
            if (document->has("version") && !document->isNull("version")) {
                layer.version = document->getValue<std::string>("version");
            }
            return layer;
        }
    } catch (const std::exception&) {
    }
    // The default object says that the library is loaded and has no version export.
    return {};
}

const char* osFamilyName(OsFamily family) noexcept
{
    switch (family) {
    case OsFamily::Windows: return "windows";
    case OsFamily::MacOS: return "macos";
    case OsFamily::Other: return "other";
    }
    return "";
}

// Compares with osFamilyName, so the two directions cannot drift apart. The match is exact:
// "Windows" with a capital gives nothing. A new family must be added to this list too.
std::optional<OsFamily> osFamilyFromName(const std::string& name)
{
    for (const auto family : {OsFamily::Windows, OsFamily::MacOS, OsFamily::Other}) {
        if (name == osFamilyName(family)) {
            return family;
        }
    }
    return std::nullopt;
}

} // namespace oslayer
