#pragma once
// The store platform through which a game is installed: a non-empty text, compared by that text.

#include "logging/OutsideText.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace holvex::fundamentals {

class SupportedPlatform {
public:
    /// Throws TracedError "Supported platform value cannot be empty" for an empty text.
    explicit SupportedPlatform(std::string value);

    const std::string& toString() const noexcept { return value_; }

    friend bool operator==(const SupportedPlatform& left, const SupportedPlatform& right) noexcept
    {
        return left.value_ == right.value_;
    }
    friend bool operator!=(const SupportedPlatform& left, const SupportedPlatform& right) noexcept
    {
        return left.value_ != right.value_;
    }
    friend bool operator<(const SupportedPlatform& left, const SupportedPlatform& right) noexcept
    {
        return left.value_ < right.value_;
    }

private:
    std::string value_;
};

std::ostream& operator<<(std::ostream& stream, const SupportedPlatform& platform);

// The known platforms. Inline variables are built before any static object of a source that
// includes this header, so those objects may use them.
inline const SupportedPlatform UnknownPlatform{"unknown"};
inline const SupportedPlatform GenericPlatform{"generic"};
inline const SupportedPlatform TestPlatform{"test"};
inline const SupportedPlatform QuvPlatform{"quv"};
inline const SupportedPlatform XboxOnePlatform{"xboxone"};
inline const SupportedPlatform EpicPlatform{"epic"};
inline const SupportedPlatform SteamPlatform{"steam"};
inline const SupportedPlatform OriginPlatform{"origin"};

} // namespace holvex::fundamentals

/// The platform's text, with the options of a text. A page may name any platform, so the text is
/// written as outside text: a line break in it never starts a log line.
template <>
struct fmt::formatter<holvex::fundamentals::SupportedPlatform> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::fundamentals::SupportedPlatform& platform, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::logging::outsideText(platform.toString()), context);
    }
};
