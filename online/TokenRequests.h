#pragma once
// The conversations with the token service and the user-information service: the request
// builders, the token fetch with its reply parsing, and the user-information fetch. Every request
// is sent synchronously and blocks the calling thread.

#include "foundation/AbortSignal.h"
#include "foundation/Optional.h"
#include "online/AuthenticationResults.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::http {

/// Points the request at an endpoint host from the endpoint table: https, and port 443 unless the
/// host carries its own (an override "127.0.0.1:8443", "[::1]:8443"); an IPv6 address in brackets
/// becomes the request's host without them. A port that is not 1 to 65535, or brackets that are not
/// closed or are followed by anything but a port, throw UriError.
void targetEndpoint(HttpRequest& request, std::string_view hostAndPort);

/// The authorization-code exchange with the second client pair: GET "token?client_id=...", the code
/// and the session id percent-encoded into the resource; 20-second time-out.
HttpRequest createAuthorizationCodeExchangeRequest(const std::string& code,
                                                   const fundamentals::Optional<std::string>& sessionId);

/// The refresh-token grant: GET "token" with the credentials and the refresh token as parameters.
HttpRequest createRefreshTokenRequest(const std::string& refreshToken, std::string_view clientId,
                                      std::string_view clientSecret,
                                      const fundamentals::Optional<std::string>& sessionId);

/// GET "users/<id>" with the bearer header, answered from the entity-tag cache when it can be.
HttpRequest createUserInfoRequest(fundamentals::UserIdType userId);

/// The shortest access-token lifetime (seconds) taken from the token service: a shorter one would
/// have the launcher refresh about every second for as long as it runs.
constexpr std::int64_t minimumTokenLifetime = 60;

/// The longest access-token lifetime (seconds) taken from the token service, a day: a longer one is
/// held to it, so that a token is refreshed at least daily and its expiry stays in range.
constexpr std::int64_t maximumTokenLifetime = 86400;

/// The lifetime ("expires_in") of a token-service reply as the sign-in uses it: below the minimum it
/// is raised to it and above the maximum held to it, with a warning; a negative one makes the reply
/// unusable (nothing).
fundamentals::Optional<std::int64_t> usableTokenLifetime(std::int64_t expiresIn);

/// The most a token-service answer (tokens, an authorization code, the user's information) may
/// hold once decoded: two tokens, the ids and the user's information, with room to spare. The
/// engine's cap for any answer is far larger, and a small compressed answer can inflate up to it.
constexpr std::uint64_t tokenServiceAnswerLimit = 256 * 1024;

/// The longest access or refresh token taken from the token service, in bytes.
constexpr std::size_t maximumTokenSize = 65536;

/// Whether a token of a token-service reply may be stored and sent: at most maximumTokenSize bytes
/// and no control character (which no header or parameter could carry). A reply with any other is
/// malformed, with a warning.
bool isUsableToken(std::string_view token);

/// Refreshes the tokens over the sender (five attempts). Never throws for a bad answer: the
/// result's status says what happened. An abort of `abortSignal` ends the wait (status 4); by default
/// nothing aborts it.
RefreshAccessTokenResult fetchAccessToken(RequestSender& sender, const std::string& refreshToken,
                                          std::string_view clientId, std::string_view clientSecret,
                                          const fundamentals::Optional<std::string>& sessionId,
                                          const fundamentals::AbortSignal* abortSignal = nullptr);

/// Fills the user name, avatar, e-mail and tag flags of the result from the user-information
/// service. True on success (status 0); false leaves status 1 and the fields read so far. A present
/// key of the wrong type throws the JSON library's error.
bool fetchUserInfo(SignInResult& result, RequestSender& sender, const fundamentals::AbortSignal& abortSignal);

} // namespace holvex::http
