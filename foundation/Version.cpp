/*
 * Parses dotted text into four 16-bit parts, writes them back as text and compares them. Parsing
 * either fills the parts or throws a TracedError, so no half-read version reaches a caller.
 */
#include "foundation/Version.h"

#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"

#include <array>
#include <exception>
#include <tuple>

namespace holvex::fundamentals {

Version::Version(std::uint16_t majorPart, std::uint16_t minorPart, std::uint16_t patchPart,
                 std::uint16_t buildPart) noexcept
    : major_(majorPart), minor_(minorPart), patch_(patchPart), build_(buildPart)
{
}

Version::Version(const std::string& text)
{
    const std::vector<std::string> pieces = split(text, '.');
    // The upper bound also keeps the index into the four-element parts array valid below.
    if (pieces.size() < 2 || pieces.size() > 4) {
        throw error_handling::TracedError("The version '" + text
                                          + "' does not conform to the format Major.Minor.[Patch.Build].");
    }
    // Parts without a piece keep their default 0, so "1.2" becomes 1.2.0.0.
    std::array<std::uint16_t*, 4> parts{&major_, &minor_, &patch_, &build_};
    try {
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            *parts[index] = static_cast<std::uint16_t>(std::stoi(pieces[index]));
        }
    } catch (const std::exception& error) {
        // std::stoi throws for text without leading digits and for numbers beyond int; both arrive
        // here and are kept as the root exception.
        throw error_handling::TracedError(error, "Failed to convert the version '" + text + "' to integers.");
    }
}

std::string Version::toString() const
{
    return fmt::format("{}.{}.{}.{}", major_, minor_, patch_, build_);
}

bool Version::operator<(const Version& other) const noexcept
{
    // Compares numbers, not text, so 1.10 ranks above 1.9.
    return std::tie(major_, minor_, patch_, build_) < std::tie(other.major_, other.minor_, other.patch_, other.build_);
}

bool Version::operator==(const Version& other) const noexcept
{
    return std::tie(major_, minor_, patch_, build_) == std::tie(other.major_, other.minor_, other.patch_, other.build_);
}

std::ostream& operator<<(std::ostream& stream, const Version& version)
{
    return stream << version.toString();
}

} // namespace holvex::fundamentals
