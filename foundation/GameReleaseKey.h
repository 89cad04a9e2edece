#pragma once
// One product on one platform, written "{platform}_{productId}".

#include "foundation/SupportedPlatform.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace holvex::fundamentals {

class GameReleaseKey {
public:
    static constexpr std::string_view separator = "_";

    /// The empty key: platform "unknown", no product id.
    GameReleaseKey();
    /// A product of the maker's own store ("quv"); an empty id gives the empty key.
    explicit GameReleaseKey(std::string productId);
    GameReleaseKey(SupportedPlatform platform, std::string productId);

    const SupportedPlatform& platform() const noexcept { return platform_; }
    const std::string& productId() const noexcept { return productId_; }

    std::string toString() const;

    bool operator==(const GameReleaseKey& other) const noexcept
    {
        return platform_ == other.platform_ && productId_ == other.productId_;
    }
    bool operator!=(const GameReleaseKey& other) const noexcept { return !(*this == other); }

private:
    SupportedPlatform platform_;
    std::string productId_;
};

/// Platform text first, then product id, both as byte strings.
bool operator<(const GameReleaseKey& left, const GameReleaseKey& right) noexcept;

std::ostream& operator<<(std::ostream& stream, const GameReleaseKey& key);

} // namespace holvex::fundamentals

template <>
struct fmt::formatter<holvex::fundamentals::GameReleaseKey> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::fundamentals::GameReleaseKey& key, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(key.toString(), context);
    }
};
