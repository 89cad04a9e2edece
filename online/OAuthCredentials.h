#pragma once
// The two OAuth client credential pairs the token service knows the programs by. Their values are
// build settings (each id 17 decimal digits, each secret 64 lower-case hexadecimal characters) and
// never appear whole in a log line.

#include <string_view>

namespace holvex::http {

struct OAuthClientCredentials {
    std::string_view clientId;
    std::string_view clientSecret;
};

/// The first pair: the authenticated HTTP client refreshes its own tokens with it.
const OAuthClientCredentials& apiClientCredentials();

/// The second pair: the authorization-code exchange and the authenticator's refresh.
const OAuthClientCredentials& signInClientCredentials();

} // namespace holvex::http
