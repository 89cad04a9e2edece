#pragma once
// What the system says about itself: its version (GetVersionExW, and the family and name that
// Qt's QOperatingSystemVersion would give), and whether the program runs under a compatibility layer
// (the loader library's "wine_get_version" export).
//
// On this host the version is the kernel's (uname: family Other, name "Linux", numbers of the
// release such as 6.1.0) and there is no compatibility layer. A machine root can seed both (the
// "osversion" and "compatibility" documents), so that a Windows 11 or a compatibility layer can be
// shown.

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer {

enum class OsFamily { Windows, MacOS, Other };

struct OsVersion {
    OsFamily family = OsFamily::Other;
    std::string name; ///< "Windows", "macOS", or the host system's name
    int major = 0;
    int minor = 0;
    int micro = 0; ///< the build number on Windows
};

/// The running system's version: the seeded one, or the host's.
OsVersion currentOsVersion();

inline constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;

/// OSVERSIONINFOW without the service-pack text.
struct OsVersionInfo {
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = VER_PLATFORM_WIN32_NT;
};

/// GetVersionExW: the numbers of currentOsVersion when it is a (seeded) Windows; for any other
/// system 6.2 build 9200, what Windows answers a program without a compatibility manifest, so the
/// host's kernel numbers never read as a Windows release. Always succeeds.
bool getVersionEx(OsVersionInfo& info) noexcept;

/// What the loader library says about a compatibility layer.
struct CompatibilityLayer {
    /// Whether the system's loader library ("ntdll.dll") is loaded in the process.
    bool systemLibraryLoaded = true;
    /// The layer's version ("wine_get_version"), when the library exports it.
    std::optional<std::string> version;
};

/// The seeded answer, or this host's: the library is loaded and has no such export.
CompatibilityLayer compatibilityLayer();

/// "windows", "macos", "other"; and back (nothing for another text).
const char* osFamilyName(OsFamily family) noexcept;
std::optional<OsFamily> osFamilyFromName(const std::string& name);

} // namespace oslayer
