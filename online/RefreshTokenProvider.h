#pragma once
// Where the user's refresh token is kept between runs: the string value "refreshToken" under the
// desktop client's key in the current user's hive, shared with the desktop client, which reads and
// writes the same value.

#include "foundation/Optional.h"

#include <string>

namespace holvex::authentication {

class RefreshTokenProviderInterface {
public:
    virtual ~RefreshTokenProviderInterface() = default;
    virtual bool hasRefreshToken() = 0;
    virtual fundamentals::Optional<std::string> getRefreshToken() = 0;
    virtual bool saveRefreshToken(const std::string& refreshToken) = 0;
    virtual bool removeRefreshToken() = 0;
};

/// The token in the registry. Failures are logged (never the token) and answered as no token or false.
class RefreshTokenProvider : public RefreshTokenProviderInterface {
public:
    bool hasRefreshToken() override;
    fundamentals::Optional<std::string> getRefreshToken() override;
    /// Creates the key when it is missing.
    bool saveRefreshToken(const std::string& refreshToken) override;
    bool removeRefreshToken() override;
};

} // namespace holvex::authentication
