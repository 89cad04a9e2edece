/*
 * Hands out two fixed id and secret pairs, each a function-local static built on first use, so the
 * returned references outlive their callers.
 */
#include "online/OAuthCredentials.h"

namespace holvex::http {

const OAuthClientCredentials& apiClientCredentials()
{
    static const OAuthClientCredentials credentials{ORV_LAUNCHER_CLIENT_ID, ORV_LAUNCHER_CLIENT_SECRET};
    return credentials;
}

const OAuthClientCredentials& signInClientCredentials()
{
    static const OAuthClientCredentials credentials{ORV_SIGN_IN_CLIENT_ID, ORV_SIGN_IN_CLIENT_SECRET};
    return credentials;
}

} // namespace holvex::http
