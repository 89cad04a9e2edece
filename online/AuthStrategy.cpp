#include "online/AuthStrategy.h"

#include "foundation/json/Json.h"
#include "logging/LogTemplate.h"
#include "online/SynchronousRequest.h"
#include "online/TokenRequests.h"

#include <utility>

namespace holvex::authentication::internals {

namespace {

/// Reads the key into the target when present; logs the message when absent. True when read.
template <typename T, typename Target>
bool readKey(const Poco::JSON::Object& object, const char* key, Target& target, std::string_view missingMessage)
{
    if (!object.has(key)) {
        logging::logError(missingMessage);
        return false;
    }
    target = object.getValue<T>(key);
    return true;
}

} // namespace

AuthorizationCodeAuthStrategy::AuthorizationCodeAuthStrategy(http::AuthenticatedRequestSender& httpManager,
                                                             std::string authorizationCode)
    : httpManager_(httpManager), authorizationCode_(std::move(authorizationCode))
{
}

http::SignInResult AuthorizationCodeAuthStrategy::authenticate(const fundamentals::AbortSignal& abortSignal)
{
    http::SignInResult result;
    http::HttpRequest request =
        http::createAuthorizationCodeExchangeRequest(authorizationCode_, httpManager_.sessionId());
    http::HttpResponse response;
    if (http::SynchronousRequest(httpManager_, request, response, 0, &abortSignal, fundamentals::steadyClock()) !=
        http::RequestState::Ready) {
        return result;
    }
    if (response.status < 200 || response.status > 299) {
        logging::logWarning("Error '{}' during exchange token request: {}", response.status,
                            logging::outsideText(json::maskSensitiveValues(response.body)));
        return result;
    }
    const auto document = json::parseObject(response.body);
    if (!document) {
        // A 2xx answer that is no JSON object signs nobody in.
        logging::logError("Error parsing the authorization code exchange response.");
        return result;
    }
    const Poco::JSON::Object& object = *document;
    std::string sessionId;
    bool complete = true;
    complete &= readKey<std::string>(object, "access_token", result.accessToken,
                                     "Error getting access_token from authorization code exchange request.");
    complete &= readKey<std::string>(object, "token_type", result.tokenType,
                                     "Error getting token_type from authorization code exchange request.");
    complete &= readKey<std::string>(object, "refresh_token", result.refreshToken,
                                     "Error getting refresh_token from authorization code exchange request.");
    complete &= readKey<fundamentals::UserIdType>(
        object, "user_id", result.userId, "Error getting user_id token from authorization code exchange request.");
    complete &= readKey<std::int64_t>(object, "expires_in", result.expiresIn,
                                      "Error getting expires_in token from authorization code exchange request.");
    if (readKey<std::string>(object, "session_id", sessionId,
                             "Error getting session_id from authorization code exchange request.")) {
        result.sessionId = sessionId;
    } else {
        complete = false;
    }
    complete = complete && http::isUsableToken(result.accessToken) && http::isUsableToken(result.refreshToken);
    if (complete) {
        const auto lifetime = http::usableTokenLifetime(result.expiresIn);
        complete = lifetime.hasValue();
        if (complete) {
            result.expiresIn = lifetime.value();
        }
    }
    // Missing keys leave a failure (status 1), so a partial answer is never taken for a sign-in.
    result.status = complete ? 0 : 1;
    return result;
}

} // namespace holvex::authentication::internals
