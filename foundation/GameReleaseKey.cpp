/*
 * Pairs a platform with a product id and gives the pair a text form and an ordering.
 */
#include "foundation/GameReleaseKey.h"

#include <tuple>
#include <utility>

namespace holvex::fundamentals {

GameReleaseKey::GameReleaseKey() : platform_(UnknownPlatform) {}

// platform_ is declared first and so initialised first: productId is tested before it is moved
// from.
GameReleaseKey::GameReleaseKey(std::string productId)
    : platform_(productId.empty() ? UnknownPlatform : QuvPlatform), productId_(std::move(productId))
{
}

GameReleaseKey::GameReleaseKey(SupportedPlatform platform, std::string productId)
    : platform_(std::move(platform)), productId_(std::move(productId))
{
}

// Product id "42" on platform "quv" gives "quv_42"; the empty key gives "unknown_".
std::string GameReleaseKey::toString() const
{
    return fmt::format("{}{}{}", platform_, separator, productId_);
}

bool operator<(const GameReleaseKey& left, const GameReleaseKey& right) noexcept
{
    return std::tie(left.platform().toString(), left.productId())
        < std::tie(right.platform().toString(), right.productId());
}

std::ostream& operator<<(std::ostream& stream, const GameReleaseKey& key)
{
    return stream << key.toString();
}

} // namespace holvex::fundamentals
