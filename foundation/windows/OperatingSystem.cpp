/*
 * Maps the system's reported family and version to one OperatingSystem value, gives the fixed
 * texts for these values, and keeps a record of whether Wine is present. Detection reads the
 * version afresh on each call and tests releases against lower bounds, so the order of the tests
 * decides the result. The stream operators go through toString and share its texts and its
 * exception. The Wine record is the only state kept: it is filled once on first use, and its own
 * mutex guards the writing.
 */
#include "foundation/windows/OperatingSystem.h"

#include "foundation/ValueFormatting.h"
#include "logging/LogTemplate.h"
#include "oslayer/system/SystemInfo.h"

#include <stdexcept>
#include <utility>

namespace holvex::operating_system {

namespace {

using Version = std::pair<int, int>;

bool atLeast(const oslayer::OsVersion& version, Version wanted)
{
    // Pairs compare the major number first and the minor only on a tie, so 10.0 is at least 6.3
    // although its minor number is lower.
    return Version(version.major, version.minor) >= wanted;
}

OperatingSystem windowsRelease(const oslayer::OsVersion& version)
{
    // From here the tests run from the newest release down, each relying on the earlier ones
    // having failed. 6.3 would also pass the 6.2 test, so swapping those two would report Windows
    // 8.1 as Win8. What remains at the end is 6.1, Windows 7.
    if (!atLeast(version, {6, 1})) {
        return OperatingSystem::Unsupported;
    }
    if (atLeast(version, {10, 0})) {
        // Windows 11 still reports 10.0; its builds start at 22000.
        return version.micro > 21999 ? OperatingSystem::Win11 : OperatingSystem::Win10;
    }
    if (atLeast(version, {6, 3})) {
        return OperatingSystem::Win81;
    }
    if (atLeast(version, {6, 2})) {
        return OperatingSystem::Win8;
    }
    return OperatingSystem::Win7;
}

OperatingSystem macRelease(const oslayer::OsVersion& version)
{
    if (!atLeast(version, {10, 12})) {
        return OperatingSystem::Unsupported;
    }
    // Has to stand before the 10.16 test, which 12.x passes as well and which would turn Monterey
    // into Big Sur.
    if (version.major == 12) {
        return OperatingSystem::MacOsMonterey;
    }
    // Big Sur reports itself as 10.16 or 11.
    if (atLeast(version, {10, 16})) {
        return OperatingSystem::MacOsBigSur;
    }
    if (atLeast(version, {10, 15})) {
        return OperatingSystem::Osx1015;
    }
    if (atLeast(version, {10, 14})) {
        return OperatingSystem::Osx1014;
    }
    if (atLeast(version, {10, 13})) {
        return OperatingSystem::Osx1013;
    }
    return OperatingSystem::Osx1012;
}

} // namespace

OperatingSystem detectOperatingSystem()
{
    const oslayer::OsVersion version = oslayer::currentOsVersion();
    logging::logTrace("Detected operating system: '{}', version: '{}.{}.{}'.", version.name, version.major,
                      version.minor, version.micro);
    switch (version.family) {
    case oslayer::OsFamily::Windows: return windowsRelease(version);
    case oslayer::OsFamily::MacOS: return macRelease(version);
    case oslayer::OsFamily::Other: break;
    }
    // Reached for the family Other, which has no release table.
    return OperatingSystem::Unsupported;
}

std::string toString(OperatingSystem system)
{
    // There is no default case, so a compiler that checks enum switches can point out a new value
    // without a text. The throw below is left for numbers cast to the enum, such as 20.
    switch (system) {
    case OperatingSystem::Osx108: return "osx108";
    case OperatingSystem::Osx109: return "osx109";
    case OperatingSystem::Osx1010: return "osx1010";
    case OperatingSystem::Osx1011: return "osx1011";
    case OperatingSystem::Osx1012: return "osx1012";
    case OperatingSystem::Osx1013: return "osx1013";
    case OperatingSystem::Osx1014: return "osx1014";
    case OperatingSystem::Osx1015: return "osx1015";
    case OperatingSystem::MacOsBigSur: return "macOS Big Sur";
    case OperatingSystem::MacOsMonterey: return "macOS Monterey";
    case OperatingSystem::OsxUnrecognized: return "osxUnrecognized";
    case OperatingSystem::WinXp: return "winxp";
    case OperatingSystem::Vista: return "vista";
    case OperatingSystem::Win7: return "win7";
    case OperatingSystem::Win8: return "win8";
    case OperatingSystem::Win81: return "win81";
    case OperatingSystem::Win10: return "win10";
    case OperatingSystem::Win11: return "win11";
    case OperatingSystem::WinUnrecognized: return "winUnrecognized";
    case OperatingSystem::Unsupported: return "unsupported";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type OperatingSystem("
                           + fundamentals::toString(static_cast<int>(system)) + ") to its weak type mapping.");
}

std::string toString(OsBitness bitness)
{
    switch (bitness) {
    case OsBitness::Bits32: return "32";
    case OsBitness::Bits64: return "64";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type OsBitness("
                           + fundamentals::toString(static_cast<int>(bitness)) + ") to its weak type mapping.");
}

std::ostream& operator<<(std::ostream& out, OperatingSystem system)
{
    // toString runs before anything is written, so a value without a text throws and leaves the
    // stream untouched. The fmt formatters print through this operator too.
    return out << toString(system);
}

std::ostream& operator<<(std::ostream& out, OsBitness bitness)
{
    return out << toString(bitness);
}

WineInformation& wineInformation()
{
    static WineInformation information;
    static std::once_flag detected;
    // The static only constructs the empty record; call_once makes simultaneous first callers wait
    // until it is filled. If detection throws, the flag stays unset and the next call tries again.
    std::call_once(detected, [] { detectWine(information); });
    return information;
}

void detectWine(WineInformation& information)
{
    // The system is asked before the lock is taken, so the mutex is held only while the record is
    // written.
    const oslayer::CompatibilityLayer layer = oslayer::compatibilityLayer();
    std::lock_guard<std::mutex> lock(information.mutex);
    // Cleared first so that both early returns leave the flag false, also when a record is filled
    // a second time.
    information.isWine = false;
    if (!layer.systemLibraryLoaded) {
        information.text = "Failed to get ntdll.dll handle.";
        return;
    }
    if (!layer.version) {
        information.text = "wine_get_version doesn't exist.";
        return;
    }
    information.isWine = true;
    information.text = *layer.version;
}

} // namespace holvex::operating_system
