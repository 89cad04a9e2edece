/*
 * Builds the requests for exchanging a sign-in code, refreshing a token and reading a user's
 * profile, and carries out the last two. Each fetch function builds its request, blocks in
 * SynchronousRequest, parses the body as JSON and checks the values before handing them on.
 * fetchAccessToken returns either a complete set of tokens or a numeric failure code, while
 * fetchUserInfo fills in a result whose user id must already be set. Reply bodies are logged with
 * their sensitive values masked.
 */
#include "online/TokenRequests.h"

#include "connection/RequestDeadlines.h"
#include "foundation/json/Json.h"
#include "logging/LogTemplate.h"
#include "online/HttpErrors.h"
#include "online/OAuthCredentials.h"
#include "online/SynchronousRequest.h"
#include "environment/ConfigurationProvider.h"

#include <Poco/JSON/Array.h>
#include <Poco/URI.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

namespace holvex::http {

namespace {

/// Retry kinds of SynchronousRequest.
constexpr int oneAttempt = 0;
constexpr int fiveAttempts = 1;

/// Every character outside the unreserved ones, so a value inside a resource stays one value.
std::string encodeValue(std::string_view text)
{
    std::string encoded;
    // For example, "a+b/c=" becomes "a%2Bb%2Fc%3D". A raw "&" would start another query parameter,
    // and a raw "+" may be read as a blank.
    Poco::URI::encode(std::string(text), ":/?#[]@!$&'()*+,;=%", encoded);
    return encoded;
}

// Settings common to all three requests. A malformed endpoint in the configuration throws UriError
// from here, and so from the functions that build on it. The deadline bounds the whole call,
// repeated attempts included.
HttpRequest tokenServiceRequest(AuthorisationKind kind, const std::string& endpoint)
{
    HttpRequest request(kind, RequestPriority::SignIn);
    request.method = HttpMethod::Get;
    request.version = HttpVersion::Http11;
    targetEndpoint(request, endpoint);
    request.deadline = deadlineOf(RequestKind::TokenService);
    request.maximumBodySize = tokenServiceAnswerLimit;
    return request;
}

/// A response body as a log line may show it: sensitive values shortened, control characters
/// escaped, its length capped.
std::string loggedBody(const std::string& body)
{
    // Masking comes first so that it works on the whole body, not on one already cut to the length
    // cap.
    return logging::outsideText(json::maskSensitiveValues(body));
}

/// A decimal user id, digits with optional thousands separators; empty for anything else (a sign,
/// blanks, no digit, beyond the signed 64-bit range).
fundamentals::Optional<fundamentals::UserIdType> parseUserId(const std::string& text)
{
    std::string digits;
    for (const char character : text) {
        // Commas are dropped wherever they stand: "1,234" and "12,34" both give 1234, and ","
        // alone leaves no digits and is refused below.
        if (character == ',') {
            continue;
        }
        if (character < '0' || character > '9') {
            return {};
        }
        digits += character;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports a number that does not fit, so 9223372036854775807 is accepted and
    // 9223372036854775808 is not.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return {};
    }
    return static_cast<fundamentals::UserIdType>(value);
}

const fundamentals::AbortSignal& neverRaisedAbortSignal()
{
    // Built on first use and kept until the program ends, so a pointer to it stays valid for the
    // length of a request.
    static const fundamentals::AbortSignal signal;
    return signal;
}

} // namespace

// Accepts "host", "host:8443", "[::1]" and "[::1]:8443"; without a port, 443 is used. Text with
// two or more colons and no brackets is taken as a bare IPv6 address, since its last colon cannot
// be told from a port separator. Throws UriError on a malformed bracket or port; in the port case,
// scheme and host are already set.
void targetEndpoint(HttpRequest& request, std::string_view hostAndPort)
{
    std::string_view host = hostAndPort;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        // An IPv6 address: the request's host is the address itself, as a URL's host is.
        const auto close = host.find(']');
        // After the closing bracket there may be nothing or a colon, so "[::1]x" is refused.
        if (close == std::string_view::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
            throw UriError(std::string(hostAndPort), "Failed to read the address of the endpoint.");
        }
        if (close + 1 < host.size()) {
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.find(':');
               colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    request.scheme = ServiceEndpoint::Scheme::Https;
    request.host = std::string(host);
    request.port = 443;
    // A null data pointer means that no colon was found. For "host:" the view is empty but points
    // into the text, so it goes on and is refused as an empty port instead of quietly becoming
    // 443.
    if (port.data() == nullptr) {
        return;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x". The wider type can hold 65536, so the
    // range test sees it before the value is narrowed to 16 bits.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
        throw UriError(std::string(hostAndPort), "Failed to read the port of the endpoint.");
    }
    request.port = static_cast<std::uint16_t>(value);
}

HttpRequest createAuthorizationCodeExchangeRequest(const std::string& code,
                                                   const fundamentals::Optional<std::string>& sessionId)
{
    const auto& configuration = configuration::ConfigurationProvider::instance();
    HttpRequest request = tokenServiceRequest(AuthorisationKind::None, configuration.authEndpoint(false));
    request.timeout = 20;
    // The reply carries newly issued tokens, so a stored one must not stand in for it.
    request.useETagCache = false;
    const OAuthClientCredentials& credentials = signInClientCredentials();
    request.resource = "token?client_id=" + std::string(credentials.clientId) +
                       "&client_secret=" + std::string(credentials.clientSecret) +
                       "&grant_type=authorization_code&code=" + encodeValue(code) +
                       "&redirect_uri=https%3A%2F%2F" + encodeValue(configuration.embedEndpoint(false)) +
                       "%2Fon_login_success%3Forigin%3Dclient";
    if (sessionId) {
        request.resource += "&session_id=" + encodeValue(*sessionId);
    }
    return request;
}

HttpRequest createRefreshTokenRequest(const std::string& refreshToken, std::string_view clientId,
                                      std::string_view clientSecret,
                                      const fundamentals::Optional<std::string>& sessionId)
{
    HttpRequest request = tokenServiceRequest(AuthorisationKind::None,
                                              configuration::ConfigurationProvider::instance().authEndpoint(false));
    request.setHeader("Accept", "application/json");
    request.setHeader("Content-Type", "application/json");
    request.resource = "token";
    request.useETagCache = false;
    // The values go into the parameters as they are, without encodeValue(), because they are not
    // made part of the resource text here.
    request.parameters.emplace("client_id", std::string(clientId));
    request.parameters.emplace("client_secret", std::string(clientSecret));
    request.parameters.emplace("grant_type", "refresh_token");
    request.parameters.emplace("refresh_token", refreshToken);
    if (sessionId) {
        request.parameters.emplace("session_id", *sessionId);
    }
    return request;
}

HttpRequest createUserInfoRequest(fundamentals::UserIdType userId)
{
    HttpRequest request = tokenServiceRequest(AuthorisationKind::BearerHeader,
                                              configuration::ConfigurationProvider::instance().usersEndpoint(false));
    request.resource = "users/" + std::to_string(userId);
    request.useETagCache = true;
    return request;
}

fundamentals::Optional<std::int64_t> usableTokenLifetime(std::int64_t expiresIn)
{
    if (expiresIn < 0) {
        logging::logWarning("The token service gave a negative token lifetime ({} seconds); the reply is not used.",
                            expiresIn);
        return {};
    }
    // A lifetime out of range is moved to the nearer bound and still used, zero included; a
    // negative one gives an empty result, which makes the caller refuse the whole reply.
    const std::int64_t usable = std::clamp(expiresIn, minimumTokenLifetime, maximumTokenLifetime);
    if (usable != expiresIn) {
        logging::logWarning("The token service gave a token lifetime of {} seconds; using {} seconds.", expiresIn,
                            usable);
    }
    return usable;
}

bool isUsableToken(std::string_view token)
{
    const bool usable = token.size() <= maximumTokenSize &&
                        std::none_of(token.begin(), token.end(), [](char byte) {
                            // Where char is signed, bytes from 0x80 up are negative and would pass
                            // for control characters without the cast. Control characters are
                            // refused, line breaks among them, which would split a header line.
                            return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
                        });
    if (!usable) {
        // Just the size is logged, since even a malformed token may hold part of a real one.
        logging::logWarning("The token service gave a malformed token of {} bytes; the reply is not used.",
                            token.size());
    }
    return usable;
}

// Result codes: 0 for success, 1 for status 400, 3 for an error reply with status 403, 4 when no
// response arrived, and 2 for any other unusable reply.
RefreshAccessTokenResult fetchAccessToken(RequestSender& sender, const std::string& refreshToken,
                                          std::string_view clientId, std::string_view clientSecret,
                                          const fundamentals::Optional<std::string>& sessionId,
                                          const fundamentals::AbortSignal* abortSignal)
{
    HttpRequest request = createRefreshTokenRequest(refreshToken, clientId, clientSecret, sessionId);
    HttpResponse response;
    // Ready says that a response arrived, not that it succeeded, so the status and the body are
    // examined afterwards. The steady clock keeps time limits independent of changes to the system
    // time.
    if (SynchronousRequest(sender, request, response, fiveAttempts,
                           abortSignal ? abortSignal : &neverRaisedAbortSignal(),
                           fundamentals::steadyClock()) != RequestState::Ready) {
        logging::logWarning("Unable to fetch token from auth response");
        return RefreshAccessTokenResult(4);
    }
    // Tested before parsing, so a 400 gives code 1 even when its body is not JSON.
    if (response.status == 400) {
        logging::logError("Http bad request occurred. Response: {}", loggedBody(response.body));
        return RefreshAccessTokenResult(1);
    }
    const auto document = json::parseObject(response.body);
    if (!document) {
        logging::logError("Could not parse the response! Response: {}", loggedBody(response.body));
        return RefreshAccessTokenResult(2);
    }
    const Poco::JSON::Object& object = *document;
    if (object.has("error") || object.has("error_description")) {
        logging::logError("Error received! Response: {}", loggedBody(response.body));
        // A 403 gives 3 when the body has an error key; without one it goes through the checks
        // below like any other status.
        return RefreshAccessTokenResult(response.status == 403 ? 3 : 2);
    }
    if (object.has("access_token") && object.has("refresh_token") && object.has("expires_in") &&
        object.has("user_id") && object.has("session_id")) {
        // getValue() converts where it can, so a user id sent as the number 1234 or the text
        // "1234" gives the same result. A null or an object where a number belongs throws.
        try {
            auto sessionIdValue = object.getValue<std::string>("session_id");
            auto refreshTokenValue = object.getValue<std::string>("refresh_token");
            auto accessTokenValue = object.getValue<std::string>("access_token");
            const auto expiresIn = usableTokenLifetime(object.getValue<std::int64_t>("expires_in"));
            const auto userId = parseUserId(object.getValue<std::string>("user_id"));
            // One unusable value rejects the whole reply, so a caller never gets an access token
            // without its refresh token or user id.
            if (userId && expiresIn && isUsableToken(accessTokenValue) && isUsableToken(refreshTokenValue)) {
                logging::logDebug("Successfully fetched and parsed access token.");
                return RefreshAccessTokenResult(std::move(accessTokenValue), std::move(refreshTokenValue), *userId,
                                                *expiresIn, std::move(sessionIdValue), 0);
            }
        } catch (const Poco::Exception&) {
            // A key of the wrong kind is an unusable reply like a missing one.
        }
    }
    // Reached when a key is missing, a value fails its check or a conversion throws.
    logging::logWarning("Unable to fetch token from auth response. Response: {}", loggedBody(response.body));
    return RefreshAccessTokenResult(2);
}

bool fetchUserInfo(SignInResult& result, RequestSender& sender, const fundamentals::AbortSignal& abortSignal)
{
    // Set to failure first, so each early return leaves it that way; it becomes 0 after the last
    // field is read.
    result.status = 1;
    result.gaeaTagged = false;
    HttpRequest request = createUserInfoRequest(result.userId);
    HttpResponse response;
    if (SynchronousRequest(sender, request, response, fiveAttempts, &abortSignal, fundamentals::steadyClock()) !=
        RequestState::Ready) {
        logging::logError("Error getting user info data.");
        return false;
    }
    const auto document = json::parseObject(response.body);
    if (!document) {
        logging::logError("Error while de-serializing user info.");
        return false;
    }
    const Poco::JSON::Object& object = *document;
    std::set<std::string> tags;
    // getArray() gives a null pointer when the key is absent or holds something else, which then
    // counts as having no tags.
    if (const auto array = object.getArray("tags")) {
        for (std::size_t index = 0; index < array->size(); ++index) {
            tags.insert(array->get(static_cast<unsigned int>(index)).convert<std::string>());
        }
    }
    // Both flags are stored before the return below, so a caller can tell an unfinished sign-up
    // from other failures.
    result.hiddenEmail = tags.count("hidden_email") != 0;
    result.gaeaTagged = tags.count("gaea") != 0;
    if (result.hiddenEmail) {
        logging::logError("The QUV login flow was not completed and so the account is not enabled.");
        return false;
    }
    if (!object.has("username")) {
        logging::logError("Error getting username from user info.");
        return false;
    }
    result.username = object.getValue<std::string>("username");
    // The avatar and the email are optional: when the key is absent, the field keeps the value it
    // had on entry.
    if (object.has("avatar")) {
        result.avatar = object.get("avatar").convert<std::string>();
    }
    if (object.has("email")) {
        result.email = object.getValue<std::string>("email");
    }
    result.status = 0;
    return true;
}

} // namespace holvex::http
