#pragma once
// The operating system the program runs on, in the short form that problem reports, log
// identification lines, the user agent and the frontend carry, and whether the program runs under
// the Wine compatibility layer.

#include <fmt/ostream.h>

#include <mutex>
#include <ostream>
#include <string>

namespace holvex::operating_system {

/// The text of each value is what toString writes. The macOS values are kept because the library
/// is shared with other platforms; osx108 to osx1011, osxUnrecognized, winxp, vista and
/// winUnrecognized are names only: detection never gives them.
enum class OperatingSystem {
    Osx108 = 0,
    Osx109 = 1,
    Osx1010 = 2,
    Osx1011 = 3,
    Osx1012 = 4,
    Osx1013 = 5,
    Osx1014 = 6,
    Osx1015 = 7,
    MacOsBigSur = 8,
    MacOsMonterey = 9,
    OsxUnrecognized = 10,
    WinXp = 11,
    Vista = 12,
    Win7 = 13,
    Win8 = 14,
    Win81 = 15,
    Win10 = 16,
    Win11 = 17,
    WinUnrecognized = 18,
    Unsupported = 19,
};

enum class OsBitness { Bits32 = 0, Bits64 = 1 };

/// The running system (Windows 7 and later, macOS Sierra and later; anything else is Unsupported).
/// Logs the detected name and version at trace level on every call.
OperatingSystem detectOperatingSystem();

/// "win10", "64" ...; another value throws std::logic_error.
std::string toString(OperatingSystem system);
std::string toString(OsBitness bitness);

std::ostream& operator<<(std::ostream& out, OperatingSystem system);
std::ostream& operator<<(std::ostream& out, OsBitness bitness);

/// Whether the program runs under Wine: the flag, and the Wine version when it is set or otherwise
/// the reason why not.
struct WineInformation {
    std::mutex mutex;
    bool isWine = false;
    std::string text;
};

/// The process-wide record, filled by detectWine on the first call.
WineInformation& wineInformation();

/// Fills a record from what the system's loader library says.
void detectWine(WineInformation& information);

} // namespace holvex::operating_system

template <>
struct fmt::formatter<holvex::operating_system::OperatingSystem> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<holvex::operating_system::OsBitness> : fmt::ostream_formatter {};
