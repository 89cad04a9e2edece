#pragma once
// A four-part version: major, minor, patch, build.

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace holvex::fundamentals {

class Version {
public:
    Version() = default;
    Version(std::uint16_t majorPart, std::uint16_t minorPart, std::uint16_t patchPart = 0,
            std::uint16_t buildPart = 0) noexcept;

    /// "Major.Minor[.Patch[.Build]]"; empty pieces are dropped, missing parts are 0 and each part
    /// keeps the low 16 bits of its number. Throws TracedError for 1 or more than 4 pieces and for
    /// a piece that is no number.
    explicit Version(const std::string& text);

    std::uint16_t majorPart() const noexcept { return major_; }
    std::uint16_t minorPart() const noexcept { return minor_; }
    std::uint16_t patchPart() const noexcept { return patch_; }
    std::uint16_t buildPart() const noexcept { return build_; }

    /// Always four parts: "1.2.0.0".
    std::string toString() const;

    /// Part by part, major first.
    bool operator<(const Version& other) const noexcept;
    bool operator==(const Version& other) const noexcept;
    bool operator!=(const Version& other) const noexcept { return !(*this == other); }
    bool operator>(const Version& other) const noexcept { return other < *this; }
    bool operator<=(const Version& other) const noexcept { return !(other < *this); }
    bool operator>=(const Version& other) const noexcept { return !(*this < other); }

private:
    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    std::uint16_t patch_ = 0;
    std::uint16_t build_ = 0;
};

std::ostream& operator<<(std::ostream& stream, const Version& version);

} // namespace holvex::fundamentals

template <>
struct fmt::formatter<holvex::fundamentals::Version> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::fundamentals::Version& version, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(version.toString(), context);
    }
};
